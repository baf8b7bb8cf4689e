#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/cert_store.h"

namespace ConfigurationObjects {
class CertStoreDescriptor;
}

// Certificates, their private keys and free-text tags in one encrypted file,
// protected by a password given as hexadecimal text (may be empty).
//
// File layout (byte offsets):
//   0   32  "Tavrix CertStore" + 16 zero bytes
//   32   1  version (1)
//   33   1  flags (0)
//   34  16  zero
//   50  16  salt, new at every save
//   66  32  SHA-256 of bytes 0..65 followed by bytes 98..end
//   98   -  AES-256-CBC: 16-byte IV, then the contents as compact JSON
// The file key is PBKDF2 over the key constant, the password and the salt
// (see makeKeyText). Nothing in the file is authenticated by a key: the
// digest only detects damage. The layout is shared with every other build
// and never changes.
//
// A store is valid after a successful create or load; every change to a
// valid store is saved at once. Each operation holds the store's recursive
// lock for its whole run, so any thread may call any operation.
class CertStore {
public:
    static constexpr size_t kHeaderSize = 98;
    static constexpr size_t kKeyConstantLength = 64;

    CertStore();
    virtual ~CertStore();
    CertStore(const CertStore &) = delete;
    CertStore &operator=(const CertStore &) = delete;

    // Starts a new, empty store file (replacing any file of that name).
    bool create(const char *fileName, const char *passwordHex);
    // Reads the store file (platformReadRegularFile, at most
    // kMaxWholeFileBytes): false, silently, when it cannot be
    // opened; false after "Cannot read certstore '<file>': <reason>" when it
    // is not a regular file, is larger or cannot be read; otherwise as
    // loadFromMemory.
    bool load(const char *fileName, const char *passwordHex);
    // A memory image of a store file; the file name is not changed.
    bool loadFromMemory(const uint8_t *bytes, size_t length, const char *passwordHex);
    // Writes a temporary file beside the store, syncs it and renames it over
    // the store, so a failure at any point leaves the old file whole.
    bool save();
    // Drops the contents; file name, password and header stay.
    bool close();

    // Adds or replaces the certificate `id` (its position is kept). The
    // certificate text may be a reference; it is stored as given.
    bool setCertificatePem(const char *id, const char *certificatePem, const char *privateKeyPem, const char *tags);
    bool setCertificateP12(const char *id, const uint8_t *pkcs12, size_t pkcs12Length, const char *pkcs12Password,
                           const char *tags);
    bool deleteCertificate(const char *id);
    bool setCertificateTags(const char *id, const char *tags);

    // The lookups behind "@certstore://" references.
    bool getCertificatePem(const std::string &id, std::string &out);
    bool getPrivateKeyPem(const std::string &id, std::string &out);

    // Tags are case-sensitive; a certificate's tag text is split at any of
    // " ,;\t".
    bool findIdByTag(const char *tag, std::string &id);
    std::vector<std::string> findIdsByTag(const char *tag);
    std::set<std::string> findIdsByTags(const std::vector<std::string> &tags);

    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor &descriptor, bool includeCertificatePem);

    bool isValid();
    std::string fileName();

    // The hexadecimal key text of a store: the key constant (with its bytes
    // 11 and 12 exchanged, 128 upper-case digits), the password as given and
    // the 16 salt bytes (32 upper-case digits). The constant is the setting
    // TAVRIX_CERTSTORE_KEY_CONSTANT (128 hexadecimal digits) when that is
    // set and well formed, else the built-in default.
    static std::string makeKeyText(const char *passwordHex, const uint8_t *salt);

    // Tests only: replaces write(2) for the store file (null restores it).
    using WriteFunction = ssize_t (*)(int fd, const void *data, size_t size);
    static void setWriteFunctionForTesting(WriteFunction write);

private:
    bool loadFromMemoryLocked(const uint8_t *bytes, size_t length);
    bool writeImage(const std::vector<uint8_t> &image);
    ConfigurationObjects::CertStoreCertificate *findById(const char *id);
    // One member of the entry named id, under the store lock; logs and clears
    // out when the store is unusable or the id unknown.
    bool getPem(const std::string &id, std::string ConfigurationObjects::CertStoreCertificate::*member,
                const char *what, std::string &out);

    ConfigurationObjects::CertStore contents_;
    std::recursive_mutex lock_;
    std::string fileName_;
    std::string passwordHex_;
    bool valid_ = false;
    uint8_t header_[kHeaderSize] = {0};
};
