// A host's timeline event JSON text, as the C interface checks it before it
// queues the event: the check must never crash or read past the text, and a
// text it calls unstorable must be one the event would lose, which the JSON
// reader refuses. A text the reader takes, the event keeps as read.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/json_text_reader.h"
#include "timelines/timeline_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const std::string why = TimelineEvent::unstorableJsonText(text, size);
    nlohmann::json parsed;
    const bool parses = ConfigurationObjects::parseJsonText(text, size, parsed);
    if (!why.empty() && parses) __builtin_trap();
    if (!parses) return 0;
    TimelineEvent event;
    event.setKind(TimelineEvent::kKindMetadata);
    event.setJsonAttachment(std::string(text, size));
    const nlohmann::json kept = event.toJson();
    const auto attachment = kept.find("jsonAttachment");
    if (attachment == kept.end() || *attachment != parsed) __builtin_trap();
    return 0;
}
