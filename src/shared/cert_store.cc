/*
 * Keeps certificates and their private keys in memory and in one password-protected file. The file
 * is a fixed header with magic, version, flags, salt and digest, followed by the contents as JSON
 * encrypted with AES-256-CBC. Loading checks the header and the digest before it decrypts and
 * parses; save produces the same layout and replaces the file. The methods that change a
 * certificate save at once and put the old entry back in memory when that fails. valid_ gates
 * lookups and changes, and the recursive lock_ lets public methods call one another.
 */
#include "shared/cert_store.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/cert_store_descriptor.h"
#include "foundation/i_logger.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_uuid.h"
#include "platform/path_resolver.h"
#include "platform/regular_file.h"
#include "platform/replacing_file.h"
#include "shared/byte_array.h"
#include "shared/crypto_certificates.h"
#include "shared/crypto_keys.h"
#include "shared/crypto_password.h"
#include "shared/crypto_random.h"
#include "shared/digester.h"
#include "shared/transformer.h"

namespace {

constexpr char kTag[] = "CertStore";
constexpr char kMagic[] = "Tavrix CertStore";
// The 16 characters of kMagic without its terminating zero.
constexpr size_t kMagicLength = 16;
constexpr size_t kVersionOffset = 32;
constexpr size_t kFlagsOffset = 33;
constexpr size_t kSaltOffset = 50;
constexpr size_t kSaltLength = 16;
// Follows the salt directly: the salt fills bytes 50 to 65, the digest bytes 66 to 97. Moving any
// of these offsets makes existing files unreadable.
constexpr size_t kDigestOffset = 66;
constexpr size_t kDigestLength = 32;
constexpr uint8_t kVersion = 1;
constexpr char kTagSeparators[] = " ,;\t";
constexpr char kKeyConstantSetting[] = "TAVRIX_CERTSTORE_KEY_CONSTANT";

// The default key constant. Every build that shares store files must use the
// same value: never change it.
constexpr uint8_t kDefaultKeyConstant[CertStore::kKeyConstantLength] = {
    0x9D, 0x24, 0x69, 0x03, 0x38, 0x9F, 0x3E, 0x39, 0x6C, 0xCB, 0xAA, 0xE5, 0xB8, 0x60, 0x69, 0x09,
    0x3E, 0xC6, 0x75, 0x63, 0xE8, 0x98, 0xE4, 0x2C, 0x3C, 0x39, 0x0E, 0xDD, 0xB1, 0x30, 0xC8, 0x6A,
    0x50, 0x5E, 0xA7, 0x5F, 0x2F, 0x8E, 0x5F, 0x0A, 0x06, 0xAC, 0x9D, 0x58, 0x6A, 0xAA, 0xD3, 0xC7,
    0xB0, 0x15, 0xA0, 0xA0, 0x5C, 0x9B, 0x0B, 0x57, 0x52, 0xC2, 0x4E, 0x88, 0x9A, 0x03, 0x47, 0x2E,
};

// Shared by all stores of the process; null means the system's write.
std::atomic<CertStore::WriteFunction> writeFunction{nullptr};

// Returns the logger only when it would take a message of this level, so callers need a single
// null test.
ILogger *loggerAt(int32_t level) {
    ILogger *log = processLog();
    return log != nullptr && log->isLoggable(level) ? log : nullptr;
}

// The message arguments are evaluated only when the level is logged, so they must not have effects
// the code relies on. Level and method are given separately and have to agree.
#define STORE_LOG(level, method, ...)                   \
    do {                                                \
        if (ILogger *log_ = loggerAt(level)) {          \
            log_->method(kTag, __VA_ARGS__);            \
        }                                               \
    } while (0)

const char *orEmpty(const char *text) { return text != nullptr ? text : ""; }

// Compares whole tags, with case: "tls" is not found in "tls-old".
bool hasTag(const std::string &tags, const char *tag) {
    for (const std::string &piece : Utils::split(tags, kTagSeparators)) {
        if (piece == tag) {
            return true;
        }
    }
    return false;
}

// The configured constant, or the default when the setting is absent or not
// 128 hexadecimal digits.
void keyConstant(uint8_t (&out)[CertStore::kKeyConstantLength]) {
    memcpy(out, kDefaultKeyConstant, sizeof(out));
    const std::string setting = Utils::getEnvString(kKeyConstantSetting);
    if (setting.empty()) {
        return;
    }
    uint8_t configured[CertStore::kKeyConstantLength + 1];
    // The size is tested first and && stops at the first failure, so a text of another length
    // never reaches the fixed buffer. Digits separated by colons are refused too.
    const bool wellFormed = setting.size() == 2 * CertStore::kKeyConstantLength &&
                            setting.find(':') == std::string::npos &&
                            Utils::hexToBinary(setting.c_str(), configured) == CertStore::kKeyConstantLength;
    if (!wellFormed) {
        // Names the setting but not its value, which goes into the key.
        STORE_LOG(kLogError, error, "%s is not 128 hexadecimal digits; the built-in constant is used",
                  kKeyConstantSetting);
        return;
    }
    memcpy(out, configured, sizeof(out));
    OPENSSL_cleanse(configured, sizeof(configured));
}

// "certs/a.store" gives "certs", "/a.store" gives "/", and a bare "a.store" gives ".", the current
// folder.
std::string directoryOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The other half of directoryOf: "certs/a.store" gives "a.store". A path that ends in a slash
// gives an empty name.
std::string fileNameOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ssize_t writeBytes(int fd, const void *data, size_t size) {
    CertStore::WriteFunction hook = writeFunction.load();
    return hook != nullptr ? hook(fd, data, size) : ::write(fd, data, size);
}

// write may take only a part: when 60 of 100 bytes are accepted, the loop goes on with the
// remaining 40. An interrupted call is repeated, while a result of 0 counts as a failure, as the
// loop could otherwise spin forever.
bool writeAll(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t written = writeBytes(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

CertStore::CertStore() = default;

CertStore::~CertStore() { close(); }

// Starts an empty store and writes it at once, so the file exists after success. When only the
// save fails, the result is false but the empty store stays valid in memory.
bool CertStore::create(const char *fileName, const char *passwordHex) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    close();
    valid_ = false;
    passwordHex_ = orEmpty(passwordHex);
    memset(header_, 0, sizeof(header_));
    fileName_ = orEmpty(fileName);
    // Has to come before save, which refuses an invalid store.
    valid_ = true;
    return save();
}

// The name is taken over even when the load fails, so fileName then reports the file that could
// not be read. A failed load leaves the store invalid, and save refuses to write until a create or
// load succeeds.
bool CertStore::load(const char *fileName, const char *passwordHex) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    STORE_LOG(kLogInfo, info, "Loading '%s'", orEmpty(fileName));
    fileName_ = orEmpty(fileName);
    // The store held before is gone whatever this load finds: kept under
    // the new name, the next save would write it over that file, which may
    // be a good store that could not be read for the moment (no descriptor
    // free).
    close();
    // Never waits on a FIFO or a device, nor reads one without end.
    std::string image;
    const RegularFileRead read = platformReadRegularFile(fileName_.c_str(), kMaxWholeFileBytes, image);
    if (!read.ok()) {
        STORE_LOG(kLogError, error, "Cannot read certstore '%s': %s", fileName_.c_str(), read.reason().c_str());
        return false;
    }
    if (image.size() < kHeaderSize) {
        STORE_LOG(kLogError, error, "Invalid certstore file size");
        return false;
    }
    return loadFromMemory(reinterpret_cast<const uint8_t *>(image.data()), image.size(), passwordHex);
}

// Leaves fileName_ alone: a later save writes to the name set before, and fails when there is
// none.
bool CertStore::loadFromMemory(const uint8_t *bytes, size_t length, const char *passwordHex) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    close();
    valid_ = false;
    // Needed before the contents are read, since the decryption key is made from it.
    passwordHex_ = orEmpty(passwordHex);
    valid_ = loadFromMemoryLocked(bytes, length);
    if (!valid_) {
        // A load can fail after some contents were parsed; this drops them, so no half-loaded
        // store remains.
        close();
    }
    return valid_;
}

// The caller holds lock_ and has cleared the contents. On false, contents_ may be partly filled
// and the caller has to clear it.
bool CertStore::loadFromMemoryLocked(const uint8_t *bytes, size_t length) {
    if (bytes == nullptr || length < kHeaderSize) {
        STORE_LOG(kLogError, error, "Invalid certstore file size");
        return false;
    }
    // Copied ahead of the checks, so after a refused file header_ still holds that file's bytes.
    // getDescriptor hands out nothing from it while the store is invalid.
    memcpy(header_, bytes, kHeaderSize);
    if (memcmp(bytes, kMagic, kMagicLength) != 0) {
        STORE_LOG(kLogError, error, "Not an Tavrix CertStore");
        return false;
    }
    if (bytes[kVersionOffset] != kVersion) {
        STORE_LOG(kLogError, error, "Unsupported certstore version");
        return false;
    }

    // The digest covers the header up to the digest field and then the payload, in the order save
    // used; the field cannot cover itself. It needs no password, so a damaged file is reported as
    // such before any decryption is tried.
    Crypto::Digester digester;
    if (!digester.init()) {
        STORE_LOG(kLogError, error, "Cannot create digestor");
        return false;
    }
    if (!digester.update(bytes, kDigestOffset)) {
        STORE_LOG(kLogError, error, "Cannot digest chunk 1");
        return false;
    }
    if (length > kHeaderSize && !digester.update(bytes + kHeaderSize, length - kHeaderSize)) {
        STORE_LOG(kLogError, error, "Cannot digest chunk 2");
        return false;
    }
    if (!digester.finish()) {
        STORE_LOG(kLogError, error, "Digest failure");
        return false;
    }
    if (memcmp(digester.digestBytes(), bytes + kDigestOffset, kDigestLength) != 0) {
        STORE_LOG(kLogError, error, "CertStore has been corrupted");
        return false;
    }
    // A header with nothing behind it is accepted as a store without contents.
    if (length == kHeaderSize) {
        return true;
    }

    // The salt comes from the file, so the key is the one save used only if password and key
    // constant are the same as then.
    const std::string keyText = makeKeyText(passwordHex_.c_str(), header_ + kSaltOffset);
    std::unique_ptr<unsigned char[]> key;
    if (!Crypto::keyFromHexPassword(keyText.c_str(), key)) {
        STORE_LOG(kLogError, error, "Password failure");
        return false;
    }
    std::unique_ptr<Crypto::Transformer> decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, key.get(), 256);
    // Wiped before the null test, so the key is gone from this buffer on both paths. The decryptor
    // was already given it.
    OPENSSL_cleanse(key.get(), Crypto::kPasswordKeyLength);
    if (decryptor == nullptr) {
        STORE_LOG(kLogError, error, "newDecryptor failed");
        return false;
    }
    const size_t payloadLength = length - kHeaderSize;
    // CBC plain text is no longer than its cipher text, so a payload of 48 bytes needs at most 49
    // here, counting the terminating zero that deserialize relies on to find the end.
    std::vector<uint8_t> plain(payloadLength + 1, 0);
    size_t plainLength = 0;
    if (!decryptor->transform(bytes + kHeaderSize, payloadLength, 0, plain.data(), plainLength)) {
        STORE_LOG(kLogError, error, "Cannot decrypt certstore");
        return false;
    }
    plain[plainLength] = 0;
    const bool parsed = contents_.deserialize(reinterpret_cast<const char *>(plain.data()));
    // The plain text holds private keys. It is wiped before the result is looked at, so a parse
    // failure does not leave it behind.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!parsed) {
        STORE_LOG(kLogError, error, "CertStore is corrupted");
        return false;
    }

    // One entry without id or content, or one that does not load, fails the whole store rather
    // than being left out: the next save would otherwise drop it from the file.
    for (ConfigurationObjects::CertStoreCertificate &certificate : contents_.certificates) {
        if (certificate.id.empty()) {
            STORE_LOG(kLogError, error, "Certificate has no ID");
            return false;
        }
        if (certificate.certificatePem.empty()) {
            STORE_LOG(kLogError, error, "Certificate has no content");
            return false;
        }
        X509 *parsedCertificate = nullptr;
        std::string errorText;
        // Only the certificate object is asked for; the two null outputs are not needed here. The
        // private key text may be empty, as an entry can consist of a certificate alone.
        if (!Crypto::loadCertificateAndKey(certificate.certificatePem.c_str(), certificate.privateKeyPem.c_str(),
                                           &parsedCertificate, nullptr, nullptr, errorText)) {
            STORE_LOG(kLogError, error, "Certificate and/or keys could not be loaded [%s] for '%s'",
                      errorText.c_str(), certificate.id.c_str());
            return false;
        }
        // The entry takes ownership: copies of it share this one X509, and the last to go frees
        // it.
        certificate.parsedCertificate.reset(parsedCertificate, &X509_free);
        STORE_LOG(kLogInfo, info, "loaded '%s'", certificate.id.c_str());
    }
    return true;
}

// Prepares the complete file image in memory and passes it to writeImage only when each step has
// worked, so a failure up to there leaves the existing file as it was.
bool CertStore::save() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!valid_ || fileName_.empty()) {
        return false;
    }
    STORE_LOG(kLogInfo, info, "Saving '%s'", fileName_.c_str());

    // The store gets its id at its first save; later saves keep it.
    if (contents_.id.empty()) {
        contents_.id = Utils::generateUuid();
    }
    // Texts that are not UTF-8 cannot be written; refuse before any file is
    // touched rather than store empty contents.
    std::string json = contents_.serialize();
    // The id was filled in above, so real contents cannot serialize to an empty object.
    if (json == "{}") {
        STORE_LOG(kLogError, error, "Cannot save '%s': a text of the store is not valid UTF-8", fileName_.c_str());
        return false;
    }

    // Starts from zeros, so bytes not set below are stored as 0, the flags among them, whatever a
    // loaded file had there.
    uint8_t header[kHeaderSize] = {0};
    memcpy(header, kMagic, kMagicLength);
    header[kVersionOffset] = kVersion;
    // The random bytes in the digest field only hold its place: the digest leaves this field out
    // and replaces it at the end. The salt is new for each save, so equal contents under the same
    // password still give different files.
    if (Crypto::randomBytes(header + kSaltOffset, kSaltLength) != 1 ||
        Crypto::randomBytes(header + kDigestOffset, kDigestLength) != 1) {
        // The JSON text holds private keys in the clear, so each exit from here on wipes it first.
        OPENSSL_cleanse(json.data(), json.size());
        return false;
    }
    // header_ keeps the placeholder in its digest field, not the final digest. The version and
    // flags are read back from it by getDescriptor.
    memcpy(header_, header, kHeaderSize);

    const std::string keyText = makeKeyText(passwordHex_.c_str(), header + kSaltOffset);
    std::unique_ptr<unsigned char[]> key;
    if (!Crypto::keyFromHexPassword(keyText.c_str(), key)) {
        OPENSSL_cleanse(json.data(), json.size());
        STORE_LOG(kLogError, error, "Password failure");
        return false;
    }
    std::unique_ptr<Crypto::Transformer> encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, key.get(), 256);
    OPENSSL_cleanse(key.get(), Crypto::kPasswordKeyLength);
    if (encryptor == nullptr) {
        OPENSSL_cleanse(json.data(), json.size());
        STORE_LOG(kLogError, error, "newEncryptor failed");
        return false;
    }
    // The extra 32 bytes leave room for padding, which adds at most one 16-byte block in AES: 100
    // bytes of JSON grow to 112.
    std::vector<uint8_t> image(kHeaderSize + json.size() + 32);
    memcpy(image.data(), header, kHeaderSize);
    size_t payloadLength = 0;
    const bool encrypted = encryptor->transform(reinterpret_cast<const uint8_t *>(json.data()), json.size(), 0,
                                                image.data() + kHeaderSize, payloadLength);
    // Done before the result is tested, so the text is wiped on success and on failure.
    OPENSSL_cleanse(json.data(), json.size());
    if (!encrypted) {
        STORE_LOG(kLogError, error, "Cannot encrypt certstore");
        return false;
    }
    // Cuts off the unused spare room, which would otherwise end up in the file and break the
    // digest check when it is loaded.
    image.resize(kHeaderSize + payloadLength);

    Crypto::Digester digester;
    if (!digester.init()) {
        STORE_LOG(kLogError, error, "Cannot create digestor");
        return false;
    }
    // The same two ranges in the same order as loadFromMemoryLocked digests them; a change here
    // must be made there as well.
    if (!digester.update(image.data(), kDigestOffset)) {
        STORE_LOG(kLogError, error, "Cannot digest chunk 1");
        return false;
    }
    if (!digester.update(image.data() + kHeaderSize, payloadLength)) {
        STORE_LOG(kLogError, error, "Cannot digest chunk 2");
        return false;
    }
    if (!digester.finish()) {
        STORE_LOG(kLogError, error, "Digest failure");
        return false;
    }
    memcpy(image.data() + kDigestOffset, digester.digestBytes(), kDigestLength);
    return writeImage(image);
}

// Replaces the file through a temporary, so the name refers to the old store until the commit.
// Success means that the whole image was written and committed.
bool CertStore::writeImage(const std::vector<uint8_t> &image) {
    // Its folder is reached as every path named from outside is, never
    // through another user's link in a shared folder, and held for the
    // temporary, the rename and forcing both to the disk.
    std::string refused;
    const int directory = platformOpenFolder(directoryOf(fileName_).c_str(), &refused);
    if (directory < 0) {
        STORE_LOG(kLogError, error, "Cannot open '%s' for writing: %s", fileName_.c_str(), refused.c_str());
        return false;
    }
    const std::string name = fileNameOf(fileName_);
    bool made = false;
    bool saved = false;
    {
        // The store holds private keys: its owner alone may read it. Losing
        // it loses identities, so it is on the disk, under its name, once
        // saved. Gone (and a temporary never committed with it) before the
        // folder is let go.
        ReplacingFile file(directory, directoryOf(fileName_), name, name, 0600);
        made = file.ok();
        // The && chain commits only after all bytes were written; a short or failed write leaves
        // the temporary uncommitted.
        saved = made && writeAll(file.fd(), image.data(), image.size()) &&
                file.commit(ReplaceDurability::contentAndName);
    }
    ::close(directory);
    // Two flags tell a temporary that could not be made from one that could not be filled or
    // committed.
    if (!made) {
        STORE_LOG(kLogError, error, "Cannot open '%s' for writing", fileName_.c_str());
        return false;
    }
    if (!saved) {
        STORE_LOG(kLogError, error, "Cannot write to '%s'", fileName_.c_str());
        return false;
    }
    return true;
}

// Drops the contents without saving them. The file name, password and header_ stay, and the result
// is true even when nothing was open.
bool CertStore::close() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    contents_.clear();
    valid_ = false;
    return true;
}

// The caller holds lock_ and passes a non-null id. The pointer is into the vector, so adding or
// erasing an entry makes it stale.
ConfigurationObjects::CertStoreCertificate *CertStore::findById(const char *id) {
    for (ConfigurationObjects::CertStoreCertificate &certificate : contents_.certificates) {
        if (certificate.id == id) {
            return &certificate;
        }
    }
    return nullptr;
}

// Adds an entry, or replaces the one with the same id where it stands. Replacing covers all
// fields: null tags or a null private key clear what the entry had.
bool CertStore::setCertificatePem(const char *id, const char *certificatePem, const char *privateKeyPem,
                                  const char *tags) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!valid_) {
        STORE_LOG(kLogDebug, debug, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || *id == '\0') {
        STORE_LOG(kLogError, error, "No or invalid ID");
        return false;
    }
    X509 *parsedCertificate = nullptr;
    std::string errorText;
    // Parsed before anything is changed, so unusable input leaves both memory and file alone.
    if (!Crypto::loadCertificateAndKey(certificatePem, privateKeyPem, &parsedCertificate, nullptr, nullptr,
                                       errorText)) {
        STORE_LOG(kLogError, error, "Certificate and/or keys could not be loaded [%s]", errorText.c_str());
        return false;
    }
    // Owns the parsed certificate from here on, so it is freed even if a later step fails before
    // an entry keeps it.
    std::shared_ptr<X509> holder(parsedCertificate, &X509_free);
    // What the file holds, put back when the save fails.
    std::optional<ConfigurationObjects::CertStoreCertificate> replaced;
    if (ConfigurationObjects::CertStoreCertificate *existing = findById(id)) {
        // A full copy taken before the first field is overwritten; without it a failed save could
        // not be undone.
        replaced = *existing;
        existing->certificatePem = certificatePem;
        existing->privateKeyPem = orEmpty(privateKeyPem);
        existing->parsedCertificate = std::move(holder);
        existing->tags = orEmpty(tags);
    } else {
        ConfigurationObjects::CertStoreCertificate added;
        added.id = id;
        added.certificatePem = certificatePem;
        added.privateKeyPem = orEmpty(privateKeyPem);
        added.parsedCertificate = std::move(holder);
        added.tags = orEmpty(tags);
        contents_.certificates.push_back(std::move(added));
    }
    if (!save()) {
        // The value decides which undo applies: set, an entry was replaced and is looked up again
        // by id; empty, one was added.
        if (replaced.has_value()) {
            *findById(id) = std::move(*replaced);
        } else {
            // save does not reorder the entries, so the one just added is still the last.
            contents_.certificates.pop_back();
        }
        STORE_LOG(kLogWarning, warning, "General failure while trying to put certificate '%s'", id);
        return false;
    }
    STORE_LOG(kLogInfo, info, "Added/updated certificate '%s'", id);
    return true;
}

// Converts the PKCS#12 data to PEM texts and leaves the rest to setCertificatePem, which checks
// the id and the store, takes the lock and saves. An invalid store is thus noticed only after the
// conversion.
bool CertStore::setCertificateP12(const char *id, const uint8_t *pkcs12, size_t pkcs12Length,
                                  const char *pkcs12Password, const char *tags) {
    ByteArray blob(pkcs12, pkcs12Length);
    X509 *certificate = nullptr;
    EVP_PKEY *privateKey = nullptr;
    std::string errorText;
    if (!Crypto::loadPkcs12(blob, pkcs12Password, &certificate, &privateKey, errorText)) {
        STORE_LOG(kLogError, error, "Certificate and/or keys could not be loaded [%s]", errorText.c_str());
        return false;
    }
    const std::string certificatePem = Crypto::certificateToPem(certificate);
    std::string privateKeyPem = Crypto::privateKeyToPem(privateKey);
    // The PEM texts are independent copies, so both objects can go before the entry is stored.
    Crypto::freeX509(certificate);
    Crypto::freeKey(privateKey);
    const bool stored = setCertificatePem(id, certificatePem.c_str(), privateKeyPem.c_str(), tags);
    // Wipes this local copy of the private key whether or not it was stored; blob wipes its own
    // bytes when it is destroyed.
    OPENSSL_cleanse(privateKeyPem.data(), privateKeyPem.size());
    return stored;
}

// Removes the entry and saves. An unknown id returns false without writing the file.
bool CertStore::deleteCertificate(const char *id) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!valid_) {
        STORE_LOG(kLogDebug, debug, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || *id == '\0') {
        STORE_LOG(kLogError, error, "No or invalid ID");
        return false;
    }
    for (auto it = contents_.certificates.begin(); it != contents_.certificates.end(); ++it) {
        if (it->id == id) {
            // Kept as an index because erase invalidates the iterator. If deleting the second of
            // three entries cannot be saved, the entry goes back at index 1. Both outcomes return
            // from within the loop, so the stale iterator is not advanced.
            const auto position = it - contents_.certificates.begin();
            ConfigurationObjects::CertStoreCertificate removed = std::move(*it);
            contents_.certificates.erase(it);
            if (!save()) {
                // Still in the file: kept, in its place.
                contents_.certificates.insert(contents_.certificates.begin() + position, std::move(removed));
                STORE_LOG(kLogWarning, warning, "General failure while trying to delete certificate '%s'", id);
                return false;
            }
            STORE_LOG(kLogInfo, info, "Deleted certificate '%s'", id);
            return true;
        }
    }
    STORE_LOG(kLogWarning, warning, "Certificate '%s' not found", id);
    return false;
}

// Replaces the whole tag text rather than adding to it; null tags remove them all.
bool CertStore::setCertificateTags(const char *id, const char *tags) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!valid_) {
        STORE_LOG(kLogDebug, debug, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || *id == '\0') {
        STORE_LOG(kLogError, error, "No or invalid ID");
        return false;
    }
    ConfigurationObjects::CertStoreCertificate *certificate = findById(id);
    if (certificate == nullptr) {
        STORE_LOG(kLogWarning, warning, "Element '%s' not found", id);
        return false;
    }
    // Moved out, not copied, since the field is assigned anew on the next line.
    std::string previous = std::move(certificate->tags);
    certificate->tags = orEmpty(tags);
    if (!save()) {
        certificate->tags = std::move(previous);
        STORE_LOG(kLogWarning, warning, "General failure while trying to save tags for '%s'", id);
        return false;
    }
    STORE_LOG(kLogInfo, info, "Updated tags for '%s'", id);
    return true;
}

// Shared lookup behind both PEM getters; the member pointer chooses which text is copied out. On
// failure out is emptied, so a caller cannot go on using an older value.
bool CertStore::getPem(const std::string &id, std::string ConfigurationObjects::CertStoreCertificate::*member,
                       const char *what, std::string &out) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!valid_) {
        STORE_LOG(kLogDebug, debug, "No or invalid certstore");
    } else if (const ConfigurationObjects::CertStoreCertificate *certificate = findById(id.c_str())) {
        out = certificate->*member;
        return true;
    }
    STORE_LOG(kLogError, error, "Cannot find %s for '%s'", what, id.c_str());
    out.clear();
    return false;
}

bool CertStore::getCertificatePem(const std::string &id, std::string &out) {
    return getPem(id, &ConfigurationObjects::CertStoreCertificate::certificatePem, "certificate", out);
}

// An entry stored without a private key still counts as found: the result is true and the text
// empty.
bool CertStore::getPrivateKeyPem(const std::string &id, std::string &out) {
    return getPem(id, &ConfigurationObjects::CertStoreCertificate::privateKeyPem, "private key", out);
}

// Gives the first match in stored order when several entries carry the tag. Without a match id is
// emptied.
bool CertStore::findIdByTag(const char *tag, std::string &id) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!valid_) {
        STORE_LOG(kLogDebug, debug, "No or invalid certstore");
    } else if (tag != nullptr) {
        for (const ConfigurationObjects::CertStoreCertificate &certificate : contents_.certificates) {
            if (hasTag(certificate.tags, tag)) {
                id = certificate.id;
                return true;
            }
        }
    }
    STORE_LOG(kLogDebug, debug, "Cannot find element with tag '%s'", orEmpty(tag));
    id.clear();
    return false;
}

// Lists matches in stored order. An invalid store or a null tag gives an empty list, the same as
// no match.
std::vector<std::string> CertStore::findIdsByTag(const char *tag) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<std::string> ids;
    if (!valid_ || tag == nullptr) {
        return ids;
    }
    for (const ConfigurationObjects::CertStoreCertificate &certificate : contents_.certificates) {
        if (hasTag(certificate.tags, tag)) {
            ids.push_back(certificate.id);
        }
    }
    return ids;
}

// One matching tag is enough. An entry that carries two of the tags appears once, as the set drops
// duplicates, and the ids come out sorted rather than in stored order.
std::set<std::string> CertStore::findIdsByTags(const std::vector<std::string> &tags) {
    // Held across all lookups, so another thread cannot change the store between two tags;
    // findIdsByTag takes it again, which the recursive mutex allows.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::set<std::string> ids;
    for (const std::string &tag : tags) {
        for (std::string &id : findIdsByTag(tag.c_str())) {
            ids.insert(std::move(id));
        }
    }
    return ids;
}

// Describes the store without giving out private keys: an element only says whether it has one.
// Certificate texts are included on request.
bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor &descriptor, bool includeCertificatePem) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    descriptor.clear();
    descriptor.fileName = fileName_;
    descriptor.version = header_[kVersionOffset];
    descriptor.flags = header_[kFlagsOffset];
    descriptor.id = contents_.id;
    descriptor.kvp = contents_.kvp;
    if (!valid_) {
        STORE_LOG(kLogDebug, debug, "No or invalid certstore");
        // Takes back the fields filled above, so an invalid store yields an empty descriptor.
        descriptor.clear();
        return false;
    }
    for (const ConfigurationObjects::CertStoreCertificate &certificate : contents_.certificates) {
        ConfigurationObjects::CertStoreCertificateElement element;
        element.id = certificate.id;
        element.hasPrivateKey = !certificate.privateKeyPem.empty();
        element.tags = certificate.tags;
        if (includeCertificatePem) {
            element.certificatePem = certificate.certificatePem;
        }
        descriptor.certificates.push_back(std::move(element));
    }
    return true;
}

bool CertStore::isValid() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return valid_;
}

// Returns a copy made under the lock, so a concurrent create or load cannot change it in the
// caller's hands.
std::string CertStore::fileName() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return fileName_;
}

// Joins the constant in hexadecimal, the password as given and the 16 salt bytes as 32 digits.
// Load and save both build their key from this text, so its order and form are part of the file
// format.
std::string CertStore::makeKeyText(const char *passwordHex, const uint8_t *salt) {
    uint8_t constant[kKeyConstantLength];
    keyConstant(constant);
    // Part of the format as well: without this exchange of two bytes each key would differ and
    // existing stores would not decrypt.
    std::swap(constant[11], constant[12]);
    std::string text = Utils::binaryToHex(constant, sizeof(constant));
    OPENSSL_cleanse(constant, sizeof(constant));
    text += orEmpty(passwordHex);
    text += Utils::binaryToHex(salt, kSaltLength);
    return text;
}

// Takes effect for all stores of the process at their next write; null restores the system's
// write.
void CertStore::setWriteFunctionForTesting(WriteFunction write) { writeFunction.store(write); }
