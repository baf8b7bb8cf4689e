/*
 * Ties a recording request to JSON. "id" comes before "fileName" in the table, so a text lacking
 * only "fileName" fails with the new id already stored.
 */
#include "config/file_recording_request.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(FileRecordingRequest) {
    using C = FileRecordingRequest;
    return {
        field("id", &C::id).required(),
        field("fileName", &C::fileName).required(),
        field("maxMs", &C::maxMs),
    };
}

void FileRecordingRequest::fillExample() {
    // Start from a reset record so that a member not set below cannot show a stale value.
    clear();
    id = "1-2-3-4-5-6-7-8-9";
    fileName = "/tmp/test.wav";
    maxMs = 10000;
}

bool FileRecordingRequest::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
