#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/reference_counted_object.h"
#include "timelines/named_optional.h"

class AudioRecordingBuffer;
class ISigner;
class Timeline;
struct sqlite3;

// One entry of a group's timeline: a talk burst (with or without its audio)
// or an application event. Stored as a file under the group's directory (a
// WAVE file for audio, a JSON document otherwise, signed when the timeline
// signs) and as a row of timeline_events.
//
// Created by Timeline::beginEvent; the group's queue and the inbound audio
// path set its fields and append audio; end() closes it once. Setters are
// not synchronised: one owner thread at a time, as the group code uses them.
class TimelineEvent : public ReferenceCountedObject {
public:
    enum Type : int32_t { kTypeTalk = 1, kTypeApplication = 3 };
    enum Kind : int32_t { kKindNone = 0, kKindAudio = 1, kKindMetadata = 6 };
    enum Direction : int32_t { kDirectionNone = 0, kDirectionRx = 1, kDirectionTx = 2, kDirectionRebuilt = 4 };

    TimelineEvent();
    ~TimelineEvent() override;

    // Every field back to its initial value (the buffer is released).
    void reset();

    // ---- setters: each marks the event modified ----
    void setTimeline(Timeline *timeline) { timeline_ = timeline; }
    void setId(const std::string &id);
    void setType(int32_t type);
    void setKind(int32_t kind);
    void setStarted(uint64_t started);
    void setUri(const std::string &uri);
    void setAudioBuffer(AudioRecordingBuffer *buffer);
    void setThisNodeId(const std::string &value);
    void setDirection(int32_t value);
    void setGroupId(const std::string &value);
    void setGroupName(const std::string &value);
    void setAlias(const std::string &value);
    void setNodeId(const std::string &value);
    void setRxTxFlags(uint16_t value);
    void setRxTxPriority(uint16_t value);
    void setRxTxSubchannelTag(uint16_t value);
    void setTxId(uint32_t value);
    // Kind 6 only; text that does not parse (or nests deeper than
    // ConfigurationObjects::kMaxJsonDepth) changes nothing.
    void setJsonAttachment(const std::string &jsonText);
    // Why a host's JSON text, which may look like JSON to the host, would
    // not parse and so be lost as an attachment: a \u escape of one half of
    // a surrogate pair without the other ("\ud800"), or bytes that are not
    // UTF-8 (overlong forms such as C0 AF, encoded surrogates, values past
    // U+10FFFF, cut characters). Empty when neither occurs; other faults are
    // left to the parser. Reads the text once and builds nothing.
    static std::string unstorableJsonText(const char *data, size_t size);
    void setBlobAttachment(const uint8_t *bytes, size_t count);

    // Marks the event (and its timeline) as changed since the last save.
    void markModified();
    // Kind 1 only: appends engine audio to the buffer.
    void appendAudio(const int16_t *samples, size_t count);

    // The event object, and its compact text; wrapped: {"tavrixEvent":...}.
    nlohmann::json toJson() const;
    std::string toJsonText(bool wrapped) const;
    // Resets, then reads {"tavrixEvent": event object, ...}.
    bool fromJsonText(const char *text);
    bool fromJson(const nlohmann::json &object);
    // A stored event document (a file's or a row's text) as saving writes it:
    // the attachment within kMaxJsonDepth and the two levels of the document
    // around it. Null when the text is not such JSON.
    static nlohmann::json readStoredDocument(const char *text);

    // Writes the file (when due) and the row; false when it could not.
    bool save();
    // Closes the event: end time, final save, memory released, the timeline
    // told. Later calls change nothing.
    void end();
    // Ends the held event (if any), releases the holder's reference and
    // clears the holder.
    static void endAndRelease(TimelineEvent *&event);

    const std::string &id() const { return id_; }
    int32_t type() const { return type_; }
    int32_t kind() const { return kind_; }
    uint64_t started() const { return started_; }
    uint64_t ended() const { return ended_; }
    bool inProgress() const { return inProgress_; }
    bool isSaved() const { return saved_; }
    const std::string &uri() const { return uri_; }
    AudioRecordingBuffer *audioBuffer() const { return buffer_; }
    const NamedOptionalString &groupId() const { return groupId_; }
    const NamedOptionalString &alias() const { return alias_; }
    const NamedOptional<int32_t> &direction() const { return direction_; }
    const std::vector<uint8_t> &blobAttachment() const { return blob_; }
    bool hasJsonAttachment() const { return jsonAttachmentPresent_; }

    // The 15 column values of the event's row in timeline_events.
    struct Row {
        std::string eventId;
        std::string groupId;
        int32_t type = 0;
        int32_t direction = 0;
        std::string thisNodeId;
        uint64_t started = 0;
        uint64_t ended = 0;
        bool inProgress = false;
        std::string uri;
        std::string nodeId;
        std::string alias;
        int32_t rxTxFlags = 0;
        std::string metadata;
        bool archived = false;
        int64_t txId = 0;
    };
    Row makeRow(const std::string &metadata) const;
    // verb "INSERT" or "INSERT OR REPLACE"; every value is bound. result:
    // the SQLite result code.
    static bool insertRow(sqlite3 *db, const char *verb, const Row &row, int *result);

private:
    // Writes the row on the timeline's queue (inline without one); false when
    // the task was refused.
    bool submitRow(const Row &row);
    // The signed or unsigned WAVE write of a finalised buffer.
    bool saveAudio(const std::string &path, const std::string &metadata, const Row &row, bool &rowHandled);
    bool saveMetadataDocument(const std::string &path, std::string &metadata);
    // The WAVE file of the buffer, in the timeline's held folder when the
    // path lies there (made again when it was removed meanwhile), by its
    // path otherwise. The caller holds the buffer's lock.
    bool writeAudioFile(const std::string &path, const std::string &metadata, ISigner *signer);

    int32_t type_ = 0;
    int32_t kind_ = kKindNone;
    std::string id_;
    uint64_t started_ = 0;
    uint64_t ended_ = 0;
    bool inProgress_ = true;
    bool archived_ = false;
    std::unique_ptr<nlohmann::json> audio_;
    std::string uri_;
    AudioRecordingBuffer *buffer_ = nullptr;
    Timeline *timeline_ = nullptr;
    bool saved_ = false;
    NamedOptionalString thisNodeId_;
    NamedOptional<int32_t> direction_;
    NamedOptionalString groupId_;
    NamedOptionalString groupName_;
    NamedOptionalString alias_;
    NamedOptionalString nodeId_;
    NamedOptional<uint16_t> rxTxFlags_;
    NamedOptional<uint16_t> rxTxPriority_;
    NamedOptional<uint16_t> rxTxSubchannelTag_;
    NamedOptional<uint32_t> txId_;
    std::unique_ptr<nlohmann::json> jsonAttachment_;
    bool jsonAttachmentPresent_ = false;
    std::vector<uint8_t> blob_;
    bool overflowWarned_ = false;
};
