/*
 * Holds one timeline event in memory, turns it into JSON and back, and stores it as a file plus a
 * database row. Setters fill the fields and clear the saved mark; end() stamps the end time,
 * finalises the audio buffer and calls save(). From there an event without a buffer goes out as a
 * JSON document, and a finalised audio buffer as a WAVE file carrying the same kind of JSON as
 * metadata. Signed audio is written by a task on the timeline's executor, which submits the row
 * itself after the file; otherwise save() submits the row. Event, timeline and buffer are
 * reference counted, and the buffer's lock guards its samples during a write.
 */
#include "timelines/timeline_event.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/json_text_reader.h"
#include "foundation/stopwatch.h"
#include "foundation/tagged_log.h"
#include "foundation/task_executor.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "platform/held_folder.h"
#include "platform/regular_file.h"
#include "shared/held_signing_identity.h"
#include "shared/signing_identity.h"
#include "timelines/audio_recording_buffer.h"
#include "timelines/event_row_writer.h"
#include "timelines/event_signer.h"
#include "timelines/json_text.h"
#include "timelines/riff_utils.h"
#include "timelines/timeline.h"

namespace {
// The tag is a named array because it serves as a template argument, which a string literal cannot
// be.
inline constexpr char kEventLogTag[] = "TimelineEvent";
using EventLog = TaggedLog<kEventLogTag>;

constexpr char kFileScheme[] = "file://";

// Gives 0 to 15 for a hex digit of either case, so 'b' and 'B' are both 11, and -1 for anything
// else, which readEscapedUnit takes as failure.
int hexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of the four hex digits at `at`; false when they are not.
bool readEscapedUnit(const unsigned char *bytes, size_t size, size_t at, unsigned &unit) {
    // The four digits must lie wholly inside the text; this check is what lets the loop index
    // without further tests.
    if (at + 4 > size) return false;
    unit = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = hexDigitValue(bytes[i]);
        if (digit < 0) return false;
        // Each digit shifts the earlier ones up by four bits: "00e9" runs 0, 0, 14, 233, which is
        // 0xE9. On a bad digit `unit` keeps a partial value, so callers use it only after true.
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// UTF-16 writes a character past U+FFFF as a high unit followed by a low one: U+1F600 is D83D
// DE00. The two ranges do not overlap, so a unit is at most one of the halves.
bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A signer started with the timeline's held identity, or null (logged): the
// event is then written unsigned. Each event may fail alike while the
// identity's files are missing or refused, so the lines are held back.
std::unique_ptr<EventSigner> startSigner(const Timeline &timeline, const std::string &eventId) {
    std::string reason;
    std::shared_ptr<const Crypto::SigningIdentity> identity;
    if (const std::shared_ptr<Crypto::HeldSigningIdentity> &held = timeline.signingIdentity()) {
        // `reason` is filled by the held identity and logged below only when it is not empty; a
        // timeline without an identity leaves it empty and logs the first line alone.
        identity = held->current(&reason);
    }
    auto signer = std::make_unique<EventSigner>();
    // The null test comes first, so init() is never given a missing identity. Both failures end in
    // a null signer, which callers read as "write unsigned".
    if (identity == nullptr || !signer->init(*identity)) {
        EventLog::errorRepeated("cannot initialize signer for event '%s'", eventId.c_str());
        if (!reason.empty()) EventLog::errorRepeated("the timeline's signing identity cannot be used: %s", reason.c_str());
        signer->reset();
        return nullptr;
    }
    return signer;
}

// JSON numbers of any kind as 64-bit integers, without the undefined
// conversions of out-of-range floating-point values.
int64_t numberAsInt64(const nlohmann::json &value) {
    // Unsigned is asked first because is_number_integer() is also true for unsigned values in
    // nlohmann::json.
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_integer()) return value.get<int64_t>();
    const double number = value.get<double>();
    // NaN is the one value that does not equal itself. It becomes 0, since the comparisons below
    // would both be false for it and the cast would be undefined.
    if (!(number == number)) return 0;
    // The limits sit just inside the int64 range, whose end is about 9.223e18, so a double that
    // passes both tests can be cast: 1e19 becomes INT64_MAX, -1e19 INT64_MIN and 2.9 becomes 2.
    if (number >= 9.2e18) return INT64_MAX;
    if (number <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(number);
}

uint64_t numberAsUint64(const nlohmann::json &value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // The uint64 range ends near 1.845e19; a double from 1.8e19 up is pinned to the maximum.
    // Values that are not unsigned integers otherwise go through the signed conversion.
    if (value.is_number_float() && value.get<double>() >= 1.8e19) return UINT64_MAX;
    return static_cast<uint64_t>(numberAsInt64(value));
}

// Keys are written only for fields that were set, so a direction explicitly set to 0 appears in
// the JSON while one never set leaves no key. Reading keeps that difference.
template <class T> void putOptional(nlohmann::json &object, const NamedOptional<T> &field) {
    if (field.present) object[field.name] = field.value;
}

template <class T> void readNumber(const nlohmann::json &object, NamedOptional<T> &field) {
    auto it = object.find(field.name);
    // A missing key or a value that is not a number leaves the field as it was. Going through 64
    // bits lets the largest uint32_t, 4294967295, reach a txId whole.
    if (it != object.end() && it->is_number()) field.set(static_cast<T>(numberAsInt64(*it)));
}

void readText(const nlohmann::json &object, NamedOptionalString &field) {
    auto it = object.find(field.name);
    if (it != object.end() && it->is_string()) field.set(it->get<std::string>());
}

}  // namespace


// The names are the JSON keys that putOptional, readNumber and readText look up, so renaming one
// changes the stored format and leaves earlier documents' values unread.
TimelineEvent::TimelineEvent() {
    thisNodeId_.name = "thisNodeId";
    direction_.name = "direction";
    groupId_.name = "groupId";
    groupName_.name = "groupName";
    alias_.name = "alias";
    nodeId_.name = "nodeId";
    rxTxFlags_.name = "rxTxFlags";
    rxTxPriority_.name = "rxTxPriority";
    rxTxSubchannelTag_.name = "rxTxSubchannelTag";
    txId_.name = "txId";
    reset();
}

// The event holds one reference on its buffer, taken in setAudioBuffer. The timeline is a plain
// pointer on which the event keeps no lasting reference.
TimelineEvent::~TimelineEvent() {
    if (buffer_ != nullptr) buffer_->release();
}

// timeline_ is left alone, so an event reset for reading still belongs to its timeline. Nothing is
// reported to the timeline either, as markModified() is not called.
void TimelineEvent::reset() {
    if (buffer_ != nullptr) buffer_->release();
    buffer_ = nullptr;
    type_ = 0;
    kind_ = kKindNone;
    id_.clear();
    started_ = 0;
    ended_ = 0;
    inProgress_ = true;
    archived_ = false;
    audio_.reset();
    uri_.clear();
    saved_ = false;
    thisNodeId_.reset();
    direction_.reset();
    groupId_.reset();
    groupName_.reset();
    alias_.reset();
    nodeId_.reset();
    rxTxFlags_.reset();
    rxTxPriority_.reset();
    rxTxSubchannelTag_.reset();
    txId_.reset();
    jsonAttachment_.reset();
    jsonAttachmentPresent_ = false;
    blob_.clear();
    overflowWarned_ = false;
}

// Clearing saved_ is what makes the next save() do work again; a setter that skipped this call
// would have its change ignored on an event already saved.
void TimelineEvent::markModified() {
    saved_ = false;
    if (timeline_ != nullptr) timeline_->markModified();
}

void TimelineEvent::setId(const std::string &id) {
    id_ = id;
    markModified();
}
void TimelineEvent::setType(int32_t type) {
    type_ = type;
    markModified();
}
void TimelineEvent::setKind(int32_t kind) {
    kind_ = kind;
    markModified();
}
void TimelineEvent::setStarted(uint64_t started) {
    started_ = started;
    markModified();
}
void TimelineEvent::setUri(const std::string &uri) {
    uri_ = uri;
    markModified();
}
void TimelineEvent::setAudioBuffer(AudioRecordingBuffer *buffer) {
    // The new reference is taken before the old one is dropped, so that passing the buffer already
    // held cannot destroy it in between. Null simply detaches the current buffer.
    if (buffer != nullptr) buffer->addRef();
    if (buffer_ != nullptr) buffer_->release();
    buffer_ = buffer;
    markModified();
}
void TimelineEvent::setThisNodeId(const std::string &value) {
    thisNodeId_.set(value);
    markModified();
}
void TimelineEvent::setDirection(int32_t value) {
    direction_.set(value);
    markModified();
}
void TimelineEvent::setGroupId(const std::string &value) {
    groupId_.set(value);
    markModified();
}
void TimelineEvent::setGroupName(const std::string &value) {
    groupName_.set(value);
    markModified();
}
void TimelineEvent::setAlias(const std::string &value) {
    alias_.set(value);
    markModified();
}
void TimelineEvent::setNodeId(const std::string &value) {
    nodeId_.set(value);
    markModified();
}
void TimelineEvent::setRxTxFlags(uint16_t value) {
    rxTxFlags_.set(value);
    markModified();
}
void TimelineEvent::setRxTxPriority(uint16_t value) {
    rxTxPriority_.set(value);
    markModified();
}
void TimelineEvent::setRxTxSubchannelTag(uint16_t value) {
    rxTxSubchannelTag_.set(value);
    markModified();
}
void TimelineEvent::setTxId(uint32_t value) {
    txId_.set(value);
    markModified();
}

void TimelineEvent::setJsonAttachment(const std::string &jsonText) {
    // setKind() has to come first: on an event still of another kind the text is dropped without a
    // word.
    if (kind_ != kKindMetadata) return;
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJsonText(jsonText.data(), jsonText.size(), parsed)) return;
    // The parsed value is kept rather than the text, so toJson() embeds it as a nested value and
    // not as a quoted string.
    jsonAttachment_ = std::make_unique<nlohmann::json>(std::move(parsed));
    jsonAttachmentPresent_ = true;
    markModified();
}

// Walks the text one character or escape at a time, tracking whether it stands inside a string,
// because backslash escapes count only there. The byte offset in the returned reason counts from
// 0.
std::string TimelineEvent::unstorableJsonText(const char *data, size_t size) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    bool inString = false;
    size_t i = 0;
    while (i < size) {
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            // A length of 0 means the bytes here do not start a whole, valid character; the count
            // of bytes left is passed so that a character cut off at the end is caught as well.
            const size_t length = Utils::utf8CharacterLength(bytes + i, size - i);
            if (length == 0) {
                char shown[16];
                // Two bytes are shown when there are two, otherwise the last one alone: a text
                // ending in a stray C3 reports "C3".
                const size_t count = std::min<size_t>(size - i, 2);
                std::snprintf(shown, sizeof shown, count == 2 ? "%02X %02X" : "%02X", bytes[i],
                              count == 2 ? bytes[i + 1] : 0);
                return "bytes that are not UTF-8 (" + std::string(shown) + ") at byte " + std::to_string(i);
            }
            i += length;
            continue;
        }
        // An escaped quote never arrives here, since the escape branch below steps over the
        // backslash and the quote together. That keeps inString right for text such as "a\"b".
        if (c == '"') inString = !inString;
        if (!inString || c != '\\') {
            ++i;
            continue;
        }
        // An escape: only \u counts here; a byte past 0x7F after the
        // backslash is judged as a character of its own.
        const unsigned char escaped = i + 1 < size ? bytes[i + 1] : 0;
        unsigned unit = 0;
        if (escaped != 'u' || !readEscapedUnit(bytes, size, i + 2, unit)) {
            i += escaped >= 0x80 || i + 1 >= size ? 1 : 2;
            continue;
        }
        unsigned low = 0;
        const bool paired = isHighSurrogate(unit) && i + 12 <= size && bytes[i + 6] == '\\' && bytes[i + 7] == 'u' &&
                            readEscapedUnit(bytes, size, i + 8, low) && isLowSurrogate(low);
        if (paired) {
            i += 12;
            continue;
        }
        // A low half met here had no high half before it, because a complete pair was stepped over
        // as one unit above.
        if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            return "a lone surrogate escape (" + std::string(data + i, 6) + ") at byte " + std::to_string(i);
        }
        i += 6;
    }
    return {};
}

// The bytes are copied, so the caller's memory need not outlive the call. A count of 0 empties the
// blob, and toJson() then leaves its key out.
void TimelineEvent::setBlobAttachment(const uint8_t *bytes, size_t count) {
    blob_.assign(bytes, bytes + count);
    markModified();
}

void TimelineEvent::appendAudio(const int16_t *samples, size_t count) {
    if (kind_ == kKindAudio && buffer_ != nullptr) {
        buffer_->write(samples, count);
        // The warning is given once per event, not per block of audio; reset() arms it again.
        if (!overflowWarned_ && buffer_->hasOverflowed()) {
            overflowWarned_ = true;
            EventLog::warning("event %s buffer overflowed - oldest audio discarded", id_.c_str());
        }
    }
    markModified();
}

// Flags, times and texts at their default leave no key, and fromJson() reads the missing key back
// as that default: no "inProgress" means false, no "ended" means 0.
nlohmann::json TimelineEvent::toJson() const {
    nlohmann::json object = nlohmann::json::object();
    object["id"] = id_;
    object["type"] = type_;
    object["started"] = started_;
    if (!uri_.empty()) object["uri"] = uri_;
    if (inProgress_) object["inProgress"] = true;
    if (archived_) object["archived"] = true;
    if (ended_ != 0) object["ended"] = ended_;
    putOptional(object, thisNodeId_);
    putOptional(object, direction_);
    putOptional(object, groupId_);
    putOptional(object, groupName_);
    putOptional(object, alias_);
    putOptional(object, nodeId_);
    putOptional(object, rxTxFlags_);
    putOptional(object, rxTxPriority_);
    putOptional(object, rxTxSubchannelTag_);
    putOptional(object, txId_);
    if (kind_ == kKindAudio) {
        if (buffer_ != nullptr) {
            const uint64_t samples = buffer_->sampleCount();
            const int32_t rate = buffer_->sampleRate();
            const int32_t channels = buffer_->channels();
            // Samples are counted over all channels, hence the division by both: 32000 samples at
            // 16000 Hz in two channels are 1000 ms. A zero rate or channel count gives 0 instead
            // of dividing.
            const double ms = (rate > 0 && channels > 0)
                                  ? static_cast<double>(samples) / rate / channels * 1000.0
                                  : 0.0;
            object["audio"] = {{"ms", ms}, {"samples", samples}};
        } else if (audio_ != nullptr) {
            object["audio"] = *audio_;
        }
    } else if (kind_ == kKindMetadata && jsonAttachmentPresent_ && jsonAttachment_ != nullptr) {
        object["jsonAttachment"] = *jsonAttachment_;
    }
    if (!blob_.empty()) object["blobAttachment"] = Utils::binaryToHex(blob_.data(), blob_.size());
    return object;
}

// The wrapped form is what fromJsonText() expects; the bare form is refused there for want of the
// outer key.
std::string TimelineEvent::toJsonText(bool wrapped) const {
    const std::string text = compactJson(toJson());
    if (!wrapped) return text;
    return "{\"tavrixEvent\":" + text + "}";
}

bool TimelineEvent::fromJsonText(const char *text) {
    // The reset comes before any check, so a failed read leaves a blank event instead of the
    // previous contents. It also matters to fromJson(), which does not clear optional fields whose
    // keys are missing.
    reset();
    if (text == nullptr) return false;
    nlohmann::json parsed = readStoredDocument(text);
    if (!parsed.is_object()) return false;
    auto it = parsed.find("tavrixEvent");
    if (it == parsed.end()) return false;
    return fromJson(*it);
}

nlohmann::json TimelineEvent::readStoredDocument(const char *text) {
    // {"tavrixEvent": {..., "jsonAttachment": the host's value}}
    constexpr int kDocumentLevels = 2;
    nlohmann::json document;
    if (text != nullptr) {
        ConfigurationObjects::parseJsonText(text, std::strlen(text), document,
                                            ConfigurationObjects::kMaxJsonDepth + kDocumentLevels);
    }
    return document;
}

// "id", "type" and "started" are required with the right JSON types and are checked before
// anything is assigned. Other keys are optional, and one of the wrong type is passed over. Called
// directly on an event in use, it keeps the old optional values and kind where the object has
// none, so reset() should come first.
bool TimelineEvent::fromJson(const nlohmann::json &object) {
    try {
        if (!object.is_object()) return false;
        auto id = object.find("id");
        auto type = object.find("type");
        auto started = object.find("started");
        if (id == object.end() || !id->is_string() || type == object.end() || !type->is_number() ||
            started == object.end() || !started->is_number()) {
            return false;
        }
        id_ = id->get<std::string>();
        type_ = static_cast<int32_t>(numberAsInt64(*type));
        started_ = numberAsUint64(*started);
        // True only for a JSON true; a missing key, a number or a text counts as false.
        auto flag = [&](const char *key) {
            auto found = object.find(key);
            return found != object.end() && found->is_boolean() && found->get<bool>();
        };
        inProgress_ = flag("inProgress");
        archived_ = flag("archived");
        auto ended = object.find("ended");
        ended_ = (ended != object.end() && ended->is_number()) ? numberAsUint64(*ended) : 0;
        auto uri = object.find("uri");
        uri_ = (uri != object.end() && uri->is_string()) ? uri->get<std::string>() : std::string();
        readText(object, thisNodeId_);
        readNumber(object, direction_);
        readText(object, groupId_);
        readText(object, groupName_);
        readText(object, alias_);
        readText(object, nodeId_);
        readNumber(object, rxTxFlags_);
        readNumber(object, rxTxPriority_);
        readNumber(object, rxTxSubchannelTag_);
        readNumber(object, txId_);
        auto audio = object.find("audio");
        auto attachment = object.find("jsonAttachment");
        // Neither the kind nor the presence of a buffer is stored, so the kind is inferred from
        // the keys. "audio" wins when both are there, and with neither the kind stays as it was.
        if (audio != object.end()) {
            kind_ = kKindAudio;
            audio_ = std::make_unique<nlohmann::json>(*audio);
        } else if (attachment != object.end()) {
            kind_ = kKindMetadata;
            jsonAttachment_ = std::make_unique<nlohmann::json>(*attachment);
            jsonAttachmentPresent_ = true;
        }
        auto blob = object.find("blobAttachment");
        if (blob != object.end() && blob->is_string()) {
            const std::string &hex = blob->get_ref<const std::string &>();
            // A blob that is empty, of odd length or not hex is ignored without failing the read.
            // "0A1F" makes room for two bytes, and the second resize trims to the count the
            // decoder reports.
            if (!hex.empty() && hex.size() % 2 == 0 && Utils::isHexString(hex.c_str(), hex.size())) {
                blob_.resize(hex.size() / 2);
                blob_.resize(Utils::hexToBinaryWithLength(hex.c_str(), hex.size(), blob_.data()));
            }
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Takes a copy of the fields at this moment, so the row can travel to another thread while the
// event changes or goes away. The metadata is passed in because it must be the text that was
// stored, which for a signed document is more than toJson() gives.
TimelineEvent::Row TimelineEvent::makeRow(const std::string &metadata) const {
    Row row;
    row.eventId = id_;
    row.groupId = groupId_.value;
    row.type = type_;
    row.direction = direction_.value;
    row.thisNodeId = thisNodeId_.value;
    row.started = started_;
    row.ended = ended_;
    row.inProgress = inProgress_;
    row.uri = uri_;
    row.nodeId = nodeId_.present ? nodeId_.value : std::string();
    row.alias = alias_.present ? alias_.value : std::string();
    row.rxTxFlags = rxTxFlags_.value;
    row.metadata = metadata;
    row.archived = archived_;
    row.txId = txId_.value;
    return row;
}

bool TimelineEvent::insertRow(sqlite3 *db, const char *verb, const Row &row, int *result) {
    // The numbered parameters follow the column list, so a new column needs its place in the list,
    // a parameter and a bind below with the same index. The verb is pasted into the SQL and must
    // be a fixed text from the code.
    const std::string sql = std::string(verb) +
                            " INTO timeline_events (event_id, group_id, type, direction, this_node_id, ts_started, "
                            "ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);";
    sqlite3_stmt *statement = nullptr;
    *result = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (*result != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    // A value SQLite refuses to bind (past its length limit) would leave its
    // column NULL in a row that is stored all the same: the first refusal
    // fails the write.
    int bound = SQLITE_OK;
    // Keeps the first failure and ignores later outcomes, so the code reported is the one that
    // started the trouble.
    auto check = [&](int outcome) {
        if (bound == SQLITE_OK) bound = outcome;
    };
    auto text = [&](int index, const std::string &value) {
        // The length is given explicitly, so a text containing a NUL byte is bound whole.
        // SQLITE_TRANSIENT makes SQLite copy the text, leaving no tie to the row's strings.
        check(sqlite3_bind_text(statement, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    };
    text(1, row.eventId);
    text(2, row.groupId);
    check(sqlite3_bind_int(statement, 3, row.type));
    check(sqlite3_bind_int(statement, 4, row.direction));
    text(5, row.thisNodeId);
    // SQLite integers are signed 64-bit, hence the cast; millisecond timestamps fit with ample
    // room.
    check(sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(row.started)));
    check(sqlite3_bind_int64(statement, 7, static_cast<sqlite3_int64>(row.ended)));
    check(sqlite3_bind_int(statement, 8, row.inProgress ? 1 : 0));
    text(9, row.uri);
    text(10, row.nodeId);
    text(11, row.alias);
    check(sqlite3_bind_int(statement, 12, row.rxTxFlags));
    text(13, row.metadata);
    check(sqlite3_bind_int(statement, 14, row.archived ? 1 : 0));
    check(sqlite3_bind_int64(statement, 15, row.txId));
    if (bound != SQLITE_OK) {
        *result = bound;
        sqlite3_finalize(statement);
        return false;
    }
    *result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    // An insert returns no rows, so SQLITE_DONE is its success code, not SQLITE_OK.
    return *result == SQLITE_DONE;
}

namespace {

// The name of the event's file in its timeline's folder, when its path
// names one there; empty otherwise (the file is then written by its path).
std::string nameInStorageFolder(const Timeline *timeline, const std::string &path) {
    if (timeline == nullptr) return {};
    const std::string &directory = timeline->storageDirectory();
    // The slash after the directory keeps a sibling with the same beginning out: with "/data/g1",
    // the path "/data/g1/e.wav" yields "e.wav" while "/data/g10/e.wav" yields nothing. The size
    // test demands at least one character of name and makes that index valid.
    if (directory.empty() || path.size() <= directory.size() + 1 || path.compare(0, directory.size(), directory) != 0 ||
        path[directory.size()] != '/') {
        return {};
    }
    std::string name = path.substr(directory.size() + 1);
    return platformIsSingleName(name.c_str()) ? name : std::string();
}

// Writes the event's file through `write` in the timeline's held folder, and
// once more in the folder judged again when the held one was removed
// meanwhile (nothing was written then: the file's first step, its
// temporary, could not be made).
template <class Write> bool writeInStorageFolder(Timeline *timeline, const std::string &eventId, const Write &write) {
    // `write` may run twice, so it must be repeatable and must not use up what it captures.
    std::shared_ptr<const HeldFolder> folder = timeline->storageFolder();
    if (folder == nullptr) return false;
    if (write(*folder)) return true;
    folder = timeline->storageFolderAfterFailure(folder);
    if (folder == nullptr || !write(*folder)) return false;
    EventLog::info("event %s: its timeline directory '%s' had been removed; it was made again and holds the file",
                   eventId.c_str(), folder->path().c_str());
    return true;
}

// Writes the row now, on the calling thread (the timeline's queue).
void writeRowNow(Timeline *timeline, const TimelineEvent::Row &row) {
    Utils::Stopwatch watch;
    timeline->rowWriter().write(timeline->database(), row);
    timeline->databaseChanged();
    EventLog::debug("database i/o operation for %s completed in %f milliseconds", row.eventId.c_str(),
                    watch.elapsedMs());
}

}  // namespace

bool TimelineEvent::submitRow(const Row &row) {
    Timeline *timeline = timeline_;
    // Without a timeline or a database there is no row to store, and that counts as success.
    if (timeline == nullptr || timeline->database() == nullptr) return true;
    TaskExecutor *executor = timeline->executor();
    // Already on the timeline's queue, the row is written at once. The signed audio task relies on
    // this: its row follows its file directly instead of waiting behind other tasks.
    if (executor == nullptr || TaskExecutor::currentExecutor() == executor) {
        writeRowNow(timeline, row);
        return true;
    }
    // The task holds a reference: the timeline may be dropped before it runs.
    timeline->addRef();
    // The lambda captures the row by value and not the event, so the event may be released before
    // the task runs. The reference taken above is given back by the task, or below when it was
    // refused.
    if (!executor->submit("save", [timeline, row] {
            writeRowNow(timeline, row);
            timeline->release();
        })) {
        // Its file is in place: the row is missing until written again.
        timeline->rowWriter().keep(row, SQLITE_MISUSE);
        timeline->release();
        EventLog::error("cannot queue the database row of event %s", row.eventId.c_str());
        return false;
    }
    return true;
}

bool TimelineEvent::saveMetadataDocument(const std::string &path, std::string &metadata) {
    nlohmann::json document = nlohmann::json::object();
    nlohmann::json object = toJson();
    if (timeline_ != nullptr && timeline_->signs()) {
        std::unique_ptr<EventSigner> signer = startSigner(*timeline_, id_);
        if (signer != nullptr) {
            // The signature covers the compact text of the event object alone, without the
            // "tavrixEvent" wrapper or the signature itself. Anyone checking it must produce
            // exactly these bytes, so a change in compactJson() or in the object's keys changes
            // what is signed.
            const std::string signedText = compactJson(object);
            signer->update(signedText.data(), signedText.size());
            signer->finish();
            // A signer that failed along the way adds no "signature" key, and the document is
            // still written, unsigned.
            if (!signer->hasFailed()) {
                document["signature"] = {{"cert", signer->getCertificatePem()}, {"sig", signer->getSignatureHex()}};
            }
            signer->reset();
        }
    }
    // The move empties `object`, so it has to come after the text for signing was made.
    document["tavrixEvent"] = std::move(object);
    const std::string text = compactJson(document);
    const std::string name = nameInStorageFolder(timeline_, path);
    const bool written =
        name.empty() ? Utils::writeFileReplacing(path, text, path + ".")
                     : writeInStorageFolder(timeline_, id_, [&](const HeldFolder &folder) {
                           return Utils::writeFileReplacing(folder, name, text, name + ".");
                       });
    if (!written) {
        EventLog::error("cannot write event file '%s'", path.c_str());
        return false;
    }
    // The row is to carry the very text of the file, signature included, so it replaces the
    // unsigned text save() began with. On failure the caller's text stays as it was.
    metadata = text;
    return true;
}

bool TimelineEvent::writeAudioFile(const std::string &path, const std::string &metadata, ISigner *signer) {
    AudioRecordingBuffer *buffer = buffer_;
    // One body serves both destinations: a null folder means writing by the full path, otherwise
    // by name inside the held folder.
    const auto write = [&](const HeldFolder *folder, const std::string &name) {
        const size_t used = static_cast<size_t>(buffer->usedCount());
        if (folder == nullptr) {
            return RiffUtils::write(path.c_str(), buffer->channels(), buffer->sampleRate(), buffer->samples(), used,
                                    metadata.c_str(), signer);
        }
        return RiffUtils::writeAt(*folder, name, buffer->channels(), buffer->sampleRate(), buffer->samples(), used,
                                  metadata.c_str(), signer);
    };
    const std::string name = nameInStorageFolder(timeline_, path);
    if (name.empty()) return write(nullptr, name);
    return writeInStorageFolder(timeline_, id_, [&](const HeldFolder &folder) { return write(&folder, name); });
}

bool TimelineEvent::saveAudio(const std::string &path, const std::string &metadata, const Row &row,
                              bool &rowHandled) {
    AudioRecordingBuffer *buffer = buffer_;
    std::unique_lock<std::recursive_mutex> guard(buffer->lock());
    const uint64_t count = buffer->sampleCount();
    EventLog::debug("audio event (%s) %s contains %zu samples, occupies %zu bytes in memory",
                    buffer->isFinalized() ? "finalized" : "in progress", id_.c_str(), static_cast<size_t>(count),
                    static_cast<size_t>(buffer->allocatedCount() * 2));
    // An event still recording gets no file yet; true with rowHandled untouched lets save() store
    // its row alone. end() finalises the buffer before saving, which is when the file is due.
    if (!buffer->isFinalized()) return true;
    std::unique_ptr<EventSigner> signer;
    if (timeline_ != nullptr && timeline_->signs()) signer = startSigner(*timeline_, id_);
    if (signer != nullptr) {
        // Signing reads every sample: it runs on the timeline's queue, and
        // the row follows only once the file is in place.
        Timeline *timeline = timeline_;
        TaskExecutor *executor = timeline->executor();
        // The task uses `this`, its buffer and the timeline after this call has returned, so it
        // owns a reference on the event and on the timeline and gives both back at its end.
        addRef();
        timeline->addRef();
        // end() calls releaseMemory() right after save(), possibly before the task has run. The
        // mark stays up for that time, and the task lowers it after writing and then calls
        // releaseMemory() itself.
        buffer->setInUse(true);
        // The lambda must stay copyable, as it is handed to submit() and still called here if
        // refused; a captured unique_ptr would prevent that. Its single run deletes the signer.
        EventSigner *rawSigner = signer.release();
        // Samples are 16 bits wide: 8000 samples are 16000 bytes.
        const size_t byteCount = static_cast<size_t>(count * 2);
        auto write = [this, timeline, metadata, path, rawSigner, row, count, byteCount] {
            bool written = false;
            {
                // The caller's guard is still held while the task is being queued, so a task that
                // starts at once on another thread waits here until saveAudio() has returned.
                std::lock_guard<std::recursive_mutex> lock(buffer_->lock());
                written = writeAudioFile(path, metadata, rawSigner);
                buffer_->setInUse(false);
            }
            rawSigner->reset();
            delete rawSigner;
            if (written) {
                EventLog::debug("audio event %s saved to disk offload (%zu samples, %zu bytes)", id_.c_str(),
                                static_cast<size_t>(count), byteCount);
                submitRow(row);
            } else {
                EventLog::error("cannot write event file '%s'", path.c_str());
            }
            buffer_->releaseMemory();
            timeline->release();
            // This may drop the last reference and destroy the event, so it has to be the final
            // step; the buffer and the id are used before it.
            release();
        };
        // rowHandled tells save() that the task submits the row, so it is not written a second
        // time or ahead of the file.
        if (executor != nullptr && executor->submit("save", write)) {
            rowHandled = true;
            return true;
        }
        // The task takes the lock for the file alone. With the guard still held, the recursive
        // lock would stay taken through the database write as well.
        guard.unlock();
        Utils::Stopwatch watch;
        write();
        EventLog::debug("inline i/o, signed, event %s to '%s' completed in %f nanoseconds (%f milliseconds)",
                        id_.c_str(), uri_.c_str(), watch.elapsedNs(), watch.elapsedMs());
        rowHandled = true;
        return true;
    }
    EventLog::debug("audio event %s saved to disk inline (%zu samples, %zu bytes)", id_.c_str(),
                    static_cast<size_t>(count), static_cast<size_t>(count * 2));
    // Without a signer the file is written here under the guard, and the row is left to save(),
    // which submits it only when this succeeds.
    if (!writeAudioFile(path, metadata, nullptr)) {
        EventLog::error("cannot write event file '%s'", path.c_str());
        return false;
    }
    return true;
}

bool TimelineEvent::save() {
    // save() never sets saved_; end() does. An event saved while in progress can therefore be
    // saved again with its later contents.
    if (saved_) return true;
    try {
        std::string metadata = toJsonText(true);
        if (uri_.compare(0, sizeof kFileScheme - 1, kFileScheme) != 0) {
            EventLog::fatal("unsupported event uri '%s'", uri_.c_str());
            return false;
        }
        const std::string path = uri_.substr(sizeof kFileScheme - 1);
        bool rowHandled = false;
        if (buffer_ == nullptr) {
            if (!saveMetadataDocument(path, metadata)) return false;
        } else if (kind_ == kKindAudio) {
            if (!saveAudio(path, metadata, makeRow(metadata), rowHandled)) return false;
        }
        // The file comes before the row: the calls above return early on failure, so no row is
        // submitted for a file that could not be written here.
        if (!rowHandled && !submitRow(makeRow(metadata))) return false;
        return true;
    } catch (const std::exception &error) {
        EventLog::error("cannot save event %s: %s", id_.c_str(), error.what());
        return false;
    }
}

void TimelineEvent::end() {
    // An end time already present is kept, so a repeated call does not move it.
    if (ended_ == 0) ended_ = static_cast<uint64_t>(Utils::utcNowMs());
    const bool wasInProgress = inProgress_;
    inProgress_ = false;
    // Only the first end() clears the saved mark. On a later call saved_ is still true, save()
    // returns at once and nothing is written again.
    if (wasInProgress) markModified();
    // Must come before save(), as saveAudio() writes no file for a buffer that is not finalised.
    // inProgress_ is cleared earlier for a like reason: the stored JSON and row should show the
    // event closed.
    if (kind_ == kKindAudio && buffer_ != nullptr) buffer_->finalize();
    save();
    saved_ = true;
    if (kind_ == kKindAudio && buffer_ != nullptr) buffer_->releaseMemory();
    // Told last, when the save has been made or queued, and only on the call that actually closed
    // the event.
    if (timeline_ != nullptr && wasInProgress) timeline_->onEventEnded(this);
}

void TimelineEvent::endAndRelease(TimelineEvent *&event) {
    if (event == nullptr) return;
    TimelineEvent *held = event;
    // The holder is cleared before end() runs, so code reached through the timeline's notification
    // no longer finds the event there. The holder's reference keeps it alive until release().
    event = nullptr;
    held->end();
    held->release();
}
