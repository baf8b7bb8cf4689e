#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ConfigurationObjects {

// Tells an operator what the record readers did not take from a document: a
// key that no reader asked for (a typing mistake, a key one level too deep)
// and a known key whose value had a type its reader refuses (and so took a
// default). Readers keep accepting exactly what they accept without it.
//
// While an audit lives it watches every record reader that runs on its
// thread: each key lookup in an object marks the object as read by a record
// and the found member as taken; each refused value is noted with what the
// member holds instead. Nothing is copied from the document, so the document
// must outlive the audit's findings() call, unchanged. Afterwards findings()
// walks the document once and names every untaken key of a read object and
// every refused value by its path ("bridges[2].groups[0].rx.prot").
//
// An audit created while another is active on the thread suspends it until
// the newer one ends. Without an active audit the readers pay one
// thread-local load per lookup.
class ReadAudit {
public:
    // Lines a document gets at most before one line counts the rest.
    static constexpr std::size_t kMaxFindingLines = 20;

    ReadAudit() noexcept;
    ~ReadAudit();
    ReadAudit(const ReadAudit &) = delete;
    ReadAudit &operator=(const ReadAudit &) = delete;

    // The findings about `root`, the value the readers were given, in
    // document order: at most maxLines of them, then one line with the count
    // of the rest. Empty when the readers took every key as it was.
    std::vector<std::string> findings(const nlohmann::json &root, std::size_t maxLines = kMaxFindingLines);
    // Writes each finding as a warning line "<document>: <finding>" under
    // `tag` through the process logger. `document` names the source
    // ("configuration '/etc/x.json'") and must already be fit for a log line.
    void report(const nlohmann::json &root, const char *tag, const std::string &document,
                std::size_t maxLines = kMaxFindingLines);

    // Why the readers failed on `root`, for an operator: the top level is no
    // object, a required key is missing or of the wrong type, a value is out
    // of range.
    std::string failureReason(const nlohmann::json &root);

    // From now on, remembers the name of every key the readers look up in
    // `object`, found or not (the configuration reference asks a record's
    // reader what it reads). `object` must outlive the audit.
    void recordLookupsIn(const nlohmann::json &object);
    // Those names, in the order looked up, each once.
    const std::vector<std::string> &recordedLookups() const { return recordedLookups_; }

    // The hooks of the binding (json_binding.h).
    void noteLookup(const nlohmann::json &object, const char *key, const nlohmann::json *found);
    void noteMissingRequired(const char *key);
    // `outcome` says what the reader did instead ("using the default 60").
    void noteRefusedType(const nlohmann::json &value, const char *expected, std::string outcome,
                         bool required = false);
    // A whole number outside the range of the integer member that took it,
    // which keeps its low bits: the member is signed or not and `bits` wide;
    // `kept` is what it now holds.
    void noteKeptLowBits(const nlohmann::json &value, bool memberSigned, int bits, const std::string &kept);

private:
    struct Refusal {
        const nlohmann::json *value;
        const char *expected;  // null for a value taken, but not as written (outcome says how)
        std::string outcome;
        bool required;
    };
    struct Walk;

    std::vector<const nlohmann::json *> readObjects_;
    std::vector<const nlohmann::json *> taken_;
    std::vector<Refusal> refusals_;
    const char *missingRequired_ = nullptr;
    std::string refusedRequiredPath_;
    bool walked_ = false;
    const nlohmann::json *recordedObject_ = nullptr;
    std::vector<std::string> recordedLookups_;
    ReadAudit *suspended_;
};

namespace binding {

// The audit watching this thread's readers, or null.
ReadAudit *activeReadAudit() noexcept;

} // namespace binding

} // namespace ConfigurationObjects
