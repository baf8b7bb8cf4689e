// Feeds arbitrary text, as event files and database rows hold it, to the
// timeline event reader: it must never throw or crash, and an event it
// accepts writes a text that reads back into the same event.
#include <cstddef>
#include <cstdint>
#include <string>

#include "timelines/timeline_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    TimelineEvent event;
    if (!event.fromJsonText(text.c_str())) return 0;
    const std::string written = event.toJsonText(true);
    TimelineEvent again;
    if (!again.fromJsonText(written.c_str()) || again.toJsonText(true) != written) __builtin_trap();
    return 0;
}
