/*
 * Exercises an encrypted certificate file from both sides: what the store writes is checked byte
 * by byte, and images built by hand are given to it to read. The usual path is to create a store
 * in the fixture's temporary folder, change it, and open the same file with a second CertStore,
 * which works without an explicit save because a successful change writes the file itself. Failure
 * tests compare the captured log texts as well as the return value, so the LogCapture has to exist
 * before the call it judges. Several tests change state of the whole process (environment, write
 * function, PEM lookups) and put it back before they end.
 */
#include "shared/cert_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/cert_store_descriptor.h"
#include "foundation/utils_text.h"
#include "shared/crypto_password.h"
#include "shared/crypto_setup.h"
#include "shared/digester.h"
#include "shared/transformer.h"
#include "support/descriptors_used_up.h"
#include "support/log_capture.h"
#include "support/opener_fixtures.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"

namespace {

constexpr char kPassword[] = "0123456789ABCDEF";

// A store file image made by hand from the contents JSON, as any other
// writer of the format would.
std::vector<uint8_t> makeImage(const std::string &json, const char *password) {
    // The offsets used below are the format itself: name at 0, version at 32, salt at 50 to 65,
    // digest at 66 to 97, payload from 98 on. Bytes not set here stay zero.
    std::vector<uint8_t> image(CertStore::kHeaderSize, 0);
    // The name fills its 16 bytes exactly, so the literal's terminating zero is not copied.
    memcpy(image.data(), "Tavrix CertStore", 16);
    image[32] = 1;
    // A fixed salt (1, 14, 27 up to 196) keeps images repeatable. It must be in place before the
    // key is made, because the key text is built from it.
    for (int i = 0; i < 16; ++i) image[50 + i] = static_cast<uint8_t>(i * 13 + 1);
    // An empty JSON text means no payload at all, which leaves a file of the bare header.
    if (!json.empty()) {
        std::unique_ptr<unsigned char[]> key;
        EXPECT_TRUE(Crypto::keyFromHexPassword(CertStore::makeKeyText(password, image.data() + 50).c_str(), key));
        auto encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, key.get(), 256);
        // The encrypted text is longer than the JSON by one block of 16 and by 1 to 16 bytes of
        // padding, so 32 spare bytes are enough: 100 bytes of JSON become 16 + 112 = 128, within
        // the 132 reserved.
        std::vector<uint8_t> payload(json.size() + 32);
        size_t length = 0;
        EXPECT_TRUE(encryptor->transform(reinterpret_cast<const uint8_t *>(json.data()), json.size(), 0,
                                         payload.data(), length));
        // Just the bytes the encryptor reported are appended; the unused end of the buffer would
        // otherwise be taken for payload.
        image.insert(image.end(), payload.begin(), payload.begin() + static_cast<long>(length));
    }
    // The digest covers bytes 0 to 65 and everything from 98 on, leaving out the 32 bytes it is
    // stored in. It has to be computed last, once version, salt and payload are final. For a bare
    // header the second part is zero bytes long.
    Crypto::Digester digester;
    EXPECT_TRUE(digester.init());
    EXPECT_TRUE(digester.update(image.data(), 66));
    EXPECT_TRUE(digester.update(image.data() + 98, image.size() - 98));
    EXPECT_TRUE(digester.finish());
    memcpy(image.data() + 66, digester.digestBytes(), 32);
    return image;
}

// Keeps the error lines in the order they were logged and drops other levels. Comparing the result
// with a one-element list therefore also proves that no second error was logged.
std::vector<std::string> errorTexts(LogCapture &log) {
    std::vector<std::string> texts;
    for (const RecordingLogger::Line &line : log.lines()) {
        if (line.level == kLogError) texts.push_back(line.text);
    }
    return texts;
}

// Each test gets its own folder and freshly made certificates. Members are built in the order
// declared, so ca must stay above leaf, which it signs. The two times are seconds relative to now:
// valid since an hour ago, for another day.
class CertStoreTest : public ::testing::Test {
protected:
    std::string storeFile() const { return dir.file("store.tcs"); }

    ScopedTempDir dir;
    TestCertificate ca = TestCertificate::selfSigned({{{"CN", "CA"}}, -3600, 86400, true, 1});
    TestCertificate leaf = TestCertificate::signedBy(ca, {{{"CN", "Leaf"}}, -3600, 86400, false, 2});
};

TEST_F(CertStoreTest, FileLayout) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    const std::vector<uint8_t> image = readBinaryFile(storeFile());
    ASSERT_GE(image.size(), CertStore::kHeaderSize);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 16), "Tavrix CertStore");
    for (size_t i = 16; i < 32; ++i) EXPECT_EQ(image[i], 0) << i;
    EXPECT_EQ(image[32], 1);
    EXPECT_EQ(image[33], 0);

    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.version, 1);
    EXPECT_EQ(descriptor.id.size(), 38u);
    // The length of the plain JSON can't be seen in the file, so it is rebuilt by serializing an
    // empty store with the same id.
    ConfigurationObjects::CertStore contents;
    contents.id = descriptor.id;
    const size_t jsonLength = contents.serialize().size();
    // Padding adds at least one byte, so a JSON length that is a multiple of 16 still gains a
    // whole block: 60 bytes take 4 blocks, 64 take 5. With the 98 header bytes and the extra
    // block, 60 bytes of JSON give a file of 98 + 16 + 64 = 178.
    EXPECT_EQ(image.size(), 98 + 16 + 16 * (jsonLength / 16 + 1));
    struct stat info {};
    ASSERT_EQ(stat(storeFile().c_str(), &info), 0);
    // The mask drops the file type bits; what remains must let the owner read and write and nobody
    // else, since the file may hold private keys.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The contents are the same for both saves, so the difference must come from something made fresh
// each time. Both images have to open with the one password.
TEST_F(CertStoreTest, EverySaveDiffersAndLoads) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    const std::vector<uint8_t> first = readBinaryFile(storeFile());
    ASSERT_TRUE(store.save());
    const std::vector<uint8_t> second = readBinaryFile(storeFile());
    EXPECT_NE(first, second);
    for (const std::vector<uint8_t> &image : {first, second}) {
        CertStore reader;
        EXPECT_TRUE(reader.loadFromMemory(image.data(), image.size(), kPassword));
    }
}

// Flips the lowest bit of one byte at a time over the whole file, header, digest and payload
// alike. Exactly one error is allowed per image, which fixes the order of the checks: name, then
// version, then digest, and decryption after that, as a damaged payload is reported as corruption
// and not as a decryption failure.
TEST_F(CertStoreTest, EveryFlippedByteIsRefused) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    ASSERT_TRUE(store.setCertificatePem("a", leaf.certificatePem().c_str(), nullptr, "tls"));
    const std::vector<uint8_t> image = readBinaryFile(storeFile());
    for (size_t i = 0; i < image.size(); ++i) {
        std::vector<uint8_t> damaged = image;
        damaged[i] ^= 0x01;
        LogCapture log;
        CertStore reader;
        EXPECT_FALSE(reader.loadFromMemory(damaged.data(), damaged.size(), kPassword)) << i;
        // A changed version byte also breaks the digest, yet the version is what gets reported, so
        // a file of another version is not mistaken for a damaged one. Bytes 16 to 31 do not count
        // as part of the name here.
        const char *expected = i < 16 ? "Not an Tavrix CertStore"
                               : i == 32 ? "Unsupported certstore version"
                                         : "CertStore has been corrupted";
        EXPECT_EQ(errorTexts(log), std::vector<std::string>{expected}) << i;
        EXPECT_FALSE(reader.isValid());
    }
}

// An empty password and a null one open the same file. After the refused load the reader, which
// held a good store a moment before, must be invalid.
TEST_F(CertStoreTest, WrongPasswordCannotOpen) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), ""));
    CertStore reader;
    EXPECT_TRUE(reader.load(storeFile().c_str(), ""));
    EXPECT_TRUE(reader.load(storeFile().c_str(), nullptr));
    LogCapture log;
    // "00" is usable as a password text, so this gets as far as decrypting with a different key.
    EXPECT_FALSE(reader.load(storeFile().c_str(), "00"));
    // A wrong key passes the padding check once in about 256 files; the text
    // is then not JSON.
    const std::vector<std::string> errors = errorTexts(log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0] == "Cannot decrypt certstore" || errors[0] == "CertStore is corrupted") << errors[0];
    EXPECT_FALSE(reader.isValid());
}

// A password text with a separator can't be turned into a key. Creation must fail before a file
// appears under the store's name.
TEST_F(CertStoreTest, UnusablePasswordTextsFail) {
    CertStore store;
    LogCapture log;
    EXPECT_FALSE(store.create(storeFile().c_str(), "0A:0B"));
    EXPECT_TRUE(log.has(kLogError, "CertStore", "Password failure"));
    EXPECT_FALSE(std::filesystem::exists(storeFile()));
}

TEST_F(CertStoreTest, ShortImagesAreRefusedWithoutOverReading) {
    const std::vector<uint8_t> image = makeImage("", "");
    // The lengths run from nothing through the bare name to one byte less than the header's 98.
    for (size_t length : {0u, 1u, 16u, 97u}) {
        LogCapture log;
        CertStore store;
        // An exact-size heap copy lets AddressSanitizer catch any over-read.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[length + 1]);
        memcpy(copy.get(), image.data(), length);
        EXPECT_FALSE(store.loadFromMemory(copy.get(), length, "")) << length;
        EXPECT_EQ(errorTexts(log), std::vector<std::string>{"Invalid certstore file size"});
    }
    CertStore store;
    // A null buffer is refused whatever length comes with it.
    EXPECT_FALSE(store.loadFromMemory(nullptr, 500, ""));

    // The same limit holds when the image comes from a file. The log is captured from here on, so
    // the null case above adds nothing to it.
    ASSERT_TRUE(writeBinaryFile(storeFile(), std::vector<uint8_t>(image.begin(), image.begin() + 97)));
    LogCapture log;
    EXPECT_FALSE(store.load(storeFile().c_str(), ""));
    EXPECT_TRUE(log.has(kLogError, "CertStore", "Invalid certstore file size"));
}

// With no payload there is nothing to decrypt, and the digest does not depend on the password.
// That is why an image made with one password loads here with another.
TEST_F(CertStoreTest, HeaderOnlyImageIsAValidEmptyStore) {
    const std::vector<uint8_t> image = makeImage("", "");
    ASSERT_EQ(image.size(), 98u);
    CertStore store;
    ASSERT_TRUE(store.loadFromMemory(image.data(), image.size(), "whatever"));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, true));
    EXPECT_TRUE(descriptor.certificates.empty());
}

TEST_F(CertStoreTest, ContentsSurviveSaveAndLoad) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    // Tags are separated by commas or semicolons with blanks around them ignored, so this text
    // holds three: "tls", "ca" and "-default", the last keeping its hyphen.
    ASSERT_TRUE(store.setCertificatePem("leaf", leaf.certificatePem().c_str(), leaf.privateKeyPem().c_str(),
                                        "tls, ca;-default"));
    ASSERT_TRUE(store.setCertificatePem("ca", ca.certificatePem().c_str(), nullptr, "ca"));

    CertStore reader;
    ASSERT_TRUE(reader.load(storeFile().c_str(), kPassword));
    std::string text;
    ASSERT_TRUE(reader.getCertificatePem("leaf", text));
    EXPECT_EQ(text, leaf.certificatePem());
    ASSERT_TRUE(reader.getPrivateKeyPem("leaf", text));
    EXPECT_EQ(text, leaf.privateKeyPem());
    // A certificate stored without a key is a success with empty text, while an unknown id is a
    // failure. Callers have to look at the return value to tell the two apart. The text still
    // holds the leaf's key before this call, so the empty result shows it was overwritten.
    ASSERT_TRUE(reader.getPrivateKeyPem("ca", text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(reader.getCertificatePem("nope", text));
    EXPECT_EQ(text, "");

    // Two entries carry the tag "ca"; a search for a single id gives the one stored first.
    for (const char *tag : {"tls", "ca", "-default"}) {
        std::string id;
        ASSERT_TRUE(reader.findIdByTag(tag, id)) << tag;
        EXPECT_EQ(id, "leaf");
    }
    std::string id;
    // A tag matches as a whole and with its case: neither the unsplit text nor "TLS" finds
    // anything.
    EXPECT_FALSE(reader.findIdByTag("ca;-default", id));
    EXPECT_FALSE(reader.findIdByTag("TLS", id));
    // The vector keeps the order of the store, leaf before ca. The set below it is sorted, names
    // leaf once although two of its tags match, and ignores a tag nobody has.
    EXPECT_EQ(reader.findIdsByTag("ca"), (std::vector<std::string>{"leaf", "ca"}));
    EXPECT_EQ(reader.findIdsByTags({"ca", "tls", "none"}), (std::set<std::string>{"ca", "leaf"}));

    ConfigurationObjects::CertStoreDescriptor descriptor;
    // With false the PEM texts are left out, but whether a private key exists is still told.
    ASSERT_TRUE(reader.getDescriptor(descriptor, false));
    ASSERT_EQ(descriptor.certificates.size(), 2u);
    EXPECT_TRUE(descriptor.certificates[0].hasPrivateKey);
    EXPECT_FALSE(descriptor.certificates[1].hasPrivateKey);
    EXPECT_EQ(descriptor.certificates[0].certificatePem, "");
    EXPECT_EQ(descriptor.fileName, storeFile());
    ASSERT_TRUE(reader.getDescriptor(descriptor, true));
    EXPECT_EQ(descriptor.certificates[1].certificatePem, ca.certificatePem());
}

// A load that fails keeps nothing of the store held before, which would
// otherwise stand under the new name: the next change would save it over
// that file, a good store that could not be read for the moment (no
// descriptor free) or one that is missing. The failure says why.
TEST_F(CertStoreTest, AFailedLoadKeepsNothingTheNextSaveCouldWriteOverTheFile) {
    CertStore other;
    const std::string otherFile = dir.file("other.tcs");
    ASSERT_TRUE(other.create(otherFile.c_str(), kPassword));
    ASSERT_TRUE(other.setCertificatePem("ca", ca.certificatePem().c_str(), nullptr, "ca"));
    std::error_code ignored;
    // Remembered to show at the end that the file named in the failed load was not rewritten. The
    // error code overload does not throw when the file can't be examined.
    const uintmax_t otherSize = std::filesystem::file_size(otherFile, ignored);

    struct Case {
        const char *name;
        bool descriptorsUsedUp;
        std::string file;
    };
    // The missing file first: the path is walked once before descriptors
    // run out (the sanitizers' first look at a type opens one).
    const Case cases[] = {
        {"missing", false, dir.file("missing.tcs")},
        {"no descriptor free", true, otherFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CertStore store;
        ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
        ASSERT_TRUE(store.setCertificatePem("leaf", leaf.certificatePem().c_str(), leaf.privateKeyPem().c_str(), ""));
        bool loaded = true;
        {
            // The optional takes up the descriptors in the second case alone. Its scope ends right
            // after the load, so descriptors are free again for the change tried below; otherwise
            // that change could fail for want of a descriptor and prove nothing about the store
            // being empty.
            std::optional<DescriptorsUsedUp> used;
            if (c.descriptorsUsedUp) used.emplace();
            ASSERT_TRUE(!used.has_value() || used->made());
            loaded = store.load(c.file.c_str(), kPassword);
        }
        EXPECT_FALSE(loaded);
        // A valid certificate is refused because the store no longer holds anything to add it to.
        // Had it been accepted, it would have been saved under the name of the failed load.
        EXPECT_FALSE(store.setCertificatePem("late", ca.certificatePem().c_str(), nullptr, ""));
        std::string text;
        EXPECT_FALSE(store.getCertificatePem("leaf", text));
        const std::vector<std::string> errors = errorTexts(log);
        ASSERT_FALSE(errors.empty());
        // Just the first error is examined, since the refused change may log more after it.
        EXPECT_NE(errors.front().find("Cannot read certstore '" + c.file + "'"), std::string::npos) << errors.front();
    }
    // Neither case may leave a trace on disk: the other store keeps its size and its entry, and
    // the missing file has not been created.
    EXPECT_EQ(std::filesystem::file_size(otherFile, ignored), otherSize);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.tcs")));
    CertStore reader;
    ASSERT_TRUE(reader.load(otherFile.c_str(), kPassword));
    std::string text;
    EXPECT_TRUE(reader.getCertificatePem("ca", text));
    EXPECT_FALSE(reader.getCertificatePem("leaf", text));
}

TEST_F(CertStoreTest, ReplaceKeepsPositionDeleteAndTagsChangeTheFile) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    ASSERT_TRUE(store.setCertificatePem("one", ca.certificatePem().c_str(), nullptr, "x"));
    ASSERT_TRUE(store.setCertificatePem("two", leaf.certificatePem().c_str(), nullptr, "y"));
    // Replacing an entry replaces its tags too: a null tag text clears "x" instead of keeping it.
    // The entry stays first in the list.
    ASSERT_TRUE(store.setCertificatePem("one", leaf.certificatePem().c_str(), leaf.privateKeyPem().c_str(), nullptr));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, true));
    ASSERT_EQ(descriptor.certificates.size(), 2u);
    EXPECT_EQ(descriptor.certificates[0].id, "one");
    EXPECT_EQ(descriptor.certificates[0].certificatePem, leaf.certificatePem());
    EXPECT_EQ(descriptor.certificates[0].tags, "");
    EXPECT_TRUE(descriptor.certificates[0].hasPrivateKey);

    ASSERT_TRUE(store.setCertificateTags("two", "z"));
    ASSERT_TRUE(store.deleteCertificate("one"));
    // Captured after the successful changes. An unknown id is a warning for deletion and for tags,
    // while an empty id or an unreadable PEM text is an error.
    LogCapture log;
    EXPECT_FALSE(store.deleteCertificate("one"));
    EXPECT_TRUE(log.has(kLogWarning, "CertStore", "Certificate 'one' not found"));
    EXPECT_FALSE(store.setCertificateTags("one", "q"));
    EXPECT_TRUE(log.has(kLogWarning, "CertStore", "Element 'one' not found"));
    EXPECT_FALSE(store.setCertificatePem("", ca.certificatePem().c_str(), nullptr, nullptr));
    EXPECT_TRUE(log.has(kLogError, "CertStore", "No or invalid ID"));
    EXPECT_FALSE(store.setCertificatePem("bad", "not pem", nullptr, nullptr));
    EXPECT_TRUE(log.has(kLogError, "CertStore", "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed]"));

    // A second store reads the file, which proves that the retagging and the deletion were written
    // and that the four refused calls changed nothing in it.
    CertStore reader;
    ASSERT_TRUE(reader.load(storeFile().c_str(), kPassword));
    ASSERT_TRUE(reader.getDescriptor(descriptor, false));
    ASSERT_EQ(descriptor.certificates.size(), 1u);
    EXPECT_EQ(descriptor.certificates[0].id, "two");
    EXPECT_EQ(descriptor.certificates[0].tags, "z");
}

TEST_F(CertStoreTest, Pkcs12Import) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    const std::vector<uint8_t> blob = makePkcs12("pw", &leaf, {&ca});
    LogCapture log;
    // The wrong password must fail at parsing, before the right one is tried with the same id.
    EXPECT_FALSE(store.setCertificateP12("p", blob.data(), blob.size(), "wrong", "t"));
    EXPECT_TRUE(log.has(kLogError, "CertStore", "Certificate and/or keys could not be loaded [PKCS12_parse() failed]"));
    ASSERT_TRUE(store.setCertificateP12("p", blob.data(), blob.size(), "pw", "t"));
    std::string text;
    ASSERT_TRUE(store.getCertificatePem("p", text));
    // The container also holds the CA, but what is stored is the leaf alone, turned into the same
    // PEM text as any other entry.
    EXPECT_EQ(text, leaf.certificatePem());
    ASSERT_TRUE(store.getPrivateKeyPem("p", text));
    EXPECT_EQ(text, leaf.privateKeyPem());
}

// An entry may hold a reference to a file instead of PEM text. The getter returns the reference
// itself, so the file's contents are not copied into the store. The price is that every load
// depends on the file still being there.
TEST_F(CertStoreTest, ReferencesAreStoredAsGivenAndResolvedAtLoad) {
    const std::string pemFile = dir.file("leaf.pem");
    ASSERT_TRUE(writeTextFile(pemFile, leaf.certificatePem()));
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    const std::string reference = "@file://" + pemFile;
    ASSERT_TRUE(store.setCertificatePem("ref", reference.c_str(), nullptr, nullptr));
    std::string text;
    ASSERT_TRUE(store.getCertificatePem("ref", text));
    EXPECT_EQ(text, reference);

    CertStore reader;
    EXPECT_TRUE(reader.load(storeFile().c_str(), kPassword));
    ASSERT_EQ(unlink(pemFile.c_str()), 0);
    LogCapture log;
    // One reference that can't be read fails the whole load, and the contents from the earlier
    // successful load are not kept either.
    EXPECT_FALSE(reader.load(storeFile().c_str(), kPassword));
    EXPECT_TRUE(log.has(kLogError, "CertStore",
                        "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed for '" + pemFile +
                            "'] for 'ref'"));
    EXPECT_FALSE(reader.getCertificatePem("ref", text));
    EXPECT_TRUE(log.has(kLogDebug, "CertStore", "No or invalid certstore"));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    EXPECT_FALSE(reader.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.fileName, "");
}

// Feeds JSON that the store did not write itself. For a refused image the error is compared and
// the counts are unused; for an accepted one the counts of certificates and key/value pairs are
// compared.
TEST_F(CertStoreTest, ContentsReadFromAnyWriter) {
    struct Case {
        std::string json;
        bool loads;
        const char *error;
        size_t certificates;
        size_t pairs;
    };
    // JSON strings can't hold raw line breaks, so each one in the PEM text becomes a backslash and
    // an "n".
    const std::string leafJson =
        "{\"id\":\"l\",\"certificatePem\":\"" + Utils::replaceAll(leaf.certificatePem(), "\n", "\\n") + "\"}";
    // The near-identical rows differ in outcome: an entry without an "id" member is passed over
    // and the store loads with 0 certificates, whereas an empty id refuses the whole store, as
    // does an empty PEM text. The last row shows that the store's own id and the "kvp" list may
    // both be missing.
    const Case cases[] = {
        {R"({"id":"s","certificates":[],"kvp":[{"key":"k","value":"v"},{"key":"a"}]})", true, nullptr, 0, 2},
        {R"({"id":"s","certificates":[{"certificatePem":"x"}],"kvp":[]})", true, nullptr, 0, 0},
        {R"({"id":"s","certificates":[{"id":"","certificatePem":"x"}]})", false, "Certificate has no ID", 0, 0},
        {R"({"id":"s","certificates":[{"id":"x","certificatePem":""}]})", false, "Certificate has no content", 0, 0},
        {"not json", false, "CertStore is corrupted", 0, 0},
        {"{\"certificates\":[" + leafJson + "]}", true, nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> image = makeImage(c.json, kPassword);
        LogCapture log;
        CertStore store;
        EXPECT_EQ(store.loadFromMemory(image.data(), image.size(), kPassword), c.loads) << c.json;
        if (c.error != nullptr) {
            EXPECT_EQ(errorTexts(log), std::vector<std::string>{c.error}) << c.json;
            continue;
        }
        ConfigurationObjects::CertStoreDescriptor descriptor;
        ASSERT_TRUE(store.getDescriptor(descriptor, false));
        EXPECT_EQ(descriptor.certificates.size(), c.certificates) << c.json;
        ASSERT_EQ(descriptor.kvp.size(), c.pairs) << c.json;
        // The second pair was written without a "value" member and must read as an empty value.
        if (c.pairs == 2) {
            EXPECT_EQ(descriptor.kvp[0].key, "k");
            EXPECT_EQ(descriptor.kvp[0].value, "v");
            EXPECT_EQ(descriptor.kvp[1].value, "");
        }
    }
}

TEST_F(CertStoreTest, UnwritableContentsNeverReachTheFile) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    const std::vector<uint8_t> before = readBinaryFile(storeFile());
    LogCapture log;
    // The byte 0xff never occurs in UTF-8, so this id can't be written as JSON and the save fails
    // before the file is touched.
    EXPECT_FALSE(store.setCertificatePem("bad\xff", ca.certificatePem().c_str(), nullptr, nullptr));
    EXPECT_TRUE(log.has(kLogWarning, "CertStore", "General failure while trying to put certificate 'bad\xff'"));
    EXPECT_EQ(readBinaryFile(storeFile()), before);
    // The folder holds the store file and nothing else, so no temporary file was left behind. The
    // empty braces stand for the end iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // The refused entry is not kept: it would fail every later save.
    EXPECT_TRUE(store.setCertificatePem("ca", ca.certificatePem().c_str(), nullptr, nullptr));
    CertStore reader;
    ASSERT_TRUE(reader.load(storeFile().c_str(), kPassword));
    std::string text;
    EXPECT_TRUE(reader.getCertificatePem("ca", text));
}

// Takes the place of write() and works in pairs of calls: the first writes half, as a short write
// may, and the caller's second call for the rest fails with a full disk. Of 400 bytes, 200 go out.
ssize_t failHalfway(int fd, const void *data, size_t size) {
    // Half the image goes out, then the disk "fills up".
    static thread_local bool wroteHalf = false;
    if (!wroteHalf) {
        wroteHalf = true;
        return write(fd, data, size / 2);
    }
    // Resetting the flag makes the next save fail in the same two steps, so one test can try
    // several changes in a row.
    wroteHalf = false;
    errno = ENOSPC;
    return -1;
}

// A change whose save failed was refused to its caller: it is undone in
// memory too, so that the next save of another change does not write it
// (before, a refused replacement or deletion took the entry the caller was
// told was kept, private key and all, out of the file with the next save).
TEST_F(CertStoreTest, SaveFailingMidwayKeepsTheOldFileAndTheOldContents) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    ASSERT_TRUE(store.setCertificatePem("ca", ca.certificatePem().c_str(), nullptr, "ca"));
    const std::vector<uint8_t> before = readBinaryFile(storeFile());

    // The replacement holds for every store until it is taken back with null below; the save that
    // must succeed later in this test relies on that.
    CertStore::setWriteFunctionForTesting(&failHalfway);
    LogCapture log;
    // The four ways to change a store each get their turn: adding, replacing, retagging and
    // deleting. Every one must be undone separately, or the checks below find a wrong entry or
    // tag.
    EXPECT_FALSE(store.setCertificatePem("leaf", leaf.certificatePem().c_str(), nullptr, nullptr));
    EXPECT_FALSE(store.setCertificatePem("ca", leaf.certificatePem().c_str(), nullptr, "replaced"));
    EXPECT_FALSE(store.setCertificateTags("ca", "retagged"));
    EXPECT_FALSE(store.deleteCertificate("ca"));
    CertStore::setWriteFunctionForTesting(nullptr);
    EXPECT_TRUE(log.has(kLogError, "CertStore", "Cannot write to '" + storeFile() + "'"));
    EXPECT_EQ(readBinaryFile(storeFile()), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // ASSERT macros return from the function they stand in, so the lambda returns nothing, and a
    // fatal failure ends the lambda, not the test.
    const auto expectTheOldCaAlone = [this](CertStore &seen) {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        ASSERT_TRUE(seen.getDescriptor(descriptor, false));
        ASSERT_EQ(descriptor.certificates.size(), 1u);
        EXPECT_EQ(descriptor.certificates[0].id, "ca");
        EXPECT_EQ(descriptor.certificates[0].tags, "ca");
        std::string text;
        EXPECT_TRUE(seen.getCertificatePem("ca", text));
        EXPECT_EQ(text, ca.certificatePem());
    };
    expectTheOldCaAlone(store);
    // Nothing is changed before this save, so anything a refused change had left in memory would
    // now reach the file and be seen by the reader.
    ASSERT_TRUE(store.save());
    CertStore reader;
    ASSERT_TRUE(reader.load(storeFile().c_str(), kPassword));
    expectTheOldCaAlone(reader);
}

TEST_F(CertStoreTest, SaveIntoAReadOnlyDirectoryKeepsTheOldFile) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories";
    }
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    const std::vector<uint8_t> before = readBinaryFile(storeFile());
    // Without write permission on the folder no file can be created in it, although the store file
    // itself is still writable. That the save fails shows it needs to make a new file beside the
    // old one.
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    LogCapture log;
    EXPECT_FALSE(store.save());
    // Permissions come back before the results are judged, so that the temporary folder can be
    // removed whatever they are.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_TRUE(log.has(kLogError, "CertStore", "Cannot open '" + storeFile() + "' for writing"));
    EXPECT_EQ(readBinaryFile(storeFile()), before);
}

// The store holds private keys: it is never written into a folder reached
// through a link another user planted in a shared folder.
TEST_F(CertStoreTest, IsNotMadeThroughAnotherUsersLinkInASharedFolder) {
    SharedStickyFolder shared;
    ASSERT_TRUE(shared.made());
    if (!plantLink(shared.file("link"), dir.path())) GTEST_SKIP() << "planting another user's link needs root";
    const std::string path = shared.file("link") + "/store.tcs";
    LogCapture log;
    CertStore store;
    EXPECT_FALSE(store.create(path.c_str(), kPassword));
    // The folder behind the link must stay empty, without even a temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
    const std::vector<std::string> errors = errorTexts(log);
    ASSERT_FALSE(errors.empty());
    // Searching from position 0 makes this a test for a prefix: the message must name the path and
    // the link, while its closing words are left open.
    EXPECT_EQ(errors.front().rfind("Cannot open '" + path + "' for writing: the link '" + shared.file("link") + "'", 0),
              0u)
        << errors.front();
}

TEST_F(CertStoreTest, KeyConstantSetting) {
    const std::string constant(128, 'C');
    std::vector<uint8_t> withSetting;
    {
        // The setting lasts as long as this block. Creating and reading inside it use the same
        // constant; the reader in the next block is back to the default one.
        ScopedEnv setting("TAVRIX_CERTSTORE_KEY_CONSTANT", constant.c_str());
        CertStore store;
        ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
        withSetting = readBinaryFile(storeFile());
        CertStore reader;
        EXPECT_TRUE(reader.loadFromMemory(withSetting.data(), withSetting.size(), kPassword));
        uint8_t salt[16] = {0};
        // The constant makes up the first 128 characters of the key text, so the salt and password
        // passed here do not affect the comparison.
        EXPECT_EQ(CertStore::makeKeyText("AB", salt).substr(0, 128), constant);
    }
    {
        // Without the setting the same file does not open.
        LogCapture log;
        CertStore reader;
        EXPECT_FALSE(reader.loadFromMemory(withSetting.data(), withSetting.size(), kPassword));
    }
    // Too short, not hexadecimal, and with a separator: each is reported once as an error and the
    // default constant is used instead. The setting is looked up when the key text is made, which
    // lets the loop change it.
    for (const char *bad : {"12", "zz", "0A:0B"}) {
        ScopedEnv setting("TAVRIX_CERTSTORE_KEY_CONSTANT", bad);
        LogCapture log;
        uint8_t salt[16] = {0};
        const std::string text = CertStore::makeKeyText("", salt);
        // With an empty password the text is the 128 characters of the constant plus 32 more, the
        // room 16 salt bytes take at two hexadecimal digits each.
        EXPECT_EQ(text.size(), 128u + 32u);
        EXPECT_EQ(text.substr(0, 22), "9D246903389F3E396CCBAA") << "the default constant";
        EXPECT_EQ(text.substr(22, 4), "B8E5") << "bytes 11 and 12 exchanged";
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, kLogError);
    }
}

TEST_F(CertStoreTest, ServesCertStoreReferencesThroughTheCryptoLayer) {
    CertStore store;
    ASSERT_TRUE(store.create(storeFile().c_str(), kPassword));
    ASSERT_TRUE(store.setCertificatePem("id1", leaf.certificatePem().c_str(), leaf.privateKeyPem().c_str(), ""));
    // Both lookups hold a reference to the local store, so they must not be called after it is
    // gone. Shutting down and clearing them at the end of the test sees to that.
    ASSERT_TRUE(Crypto::initialize(
        [&store](const std::string &id, std::string &out) { return store.getCertificatePem(id, out); },
        [&store](const std::string &id, std::string &out) { return store.getPrivateKeyPem(id, out); }));
    std::string text = "@certstore://id1";
    Crypto::resolveCertificateReference(text);
    EXPECT_EQ(text, leaf.certificatePem());
    // The reference is replaced in place by what it names, so the text has to be set again before
    // the key is asked for.
    text = "@certstore://id1";
    Crypto::resolvePrivateKeyReference(text);
    EXPECT_EQ(text, leaf.privateKeyPem());
    Crypto::shutdown();
    Crypto::setPemLookups(nullptr, nullptr);
}

}  // namespace
