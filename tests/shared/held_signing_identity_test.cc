#include "shared/held_signing_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/utils_text.h"
#include "platform/regular_file.h"
#include "shared/crypto_keys.h"
#include "shared/signer.h"
#include "shared/signing_identity.h"
#include "shared/signing_identity_cache.h"
#include "shared/verifier.h"
#include "support/descriptors_used_up.h"
#include "support/test_certificates.h"

namespace {

using Crypto::HeldSigningIdentity;
using Crypto::SigningIdentity;

// A wall clock an hour ahead: every file the test writes has settled.
int64_t anHourAhead() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(now.tv_sec) + 3600) * 1000000000 + now.tv_nsec;
}

int64_t changeTimeNs(const std::string &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return -1;
    return static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

// Waits until a file changed now gets a later change time than `path` has:
// the file system stamps changes with a coarse clock, and a rewrite in the
// tick of the write before it would keep its change time. Polls the file
// system's own clock, for at most 10 s.
bool waitForTheNextFileTick(const std::string &path, const std::string &probe) {
    const int64_t changed = changeTimeNs(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!writeTextFile(probe, "tick") || changeTimeNs(probe) > changed) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A certificate whose PEM text is as long as `other`'s (the ECDSA signature
// in it varies by a byte or two), so that one can be written over the other
// in place: for a key of its own, or issued anew for the key of `keyOf`.
TestCertificate sameSizeAs(const TestCertificate &other, const TestCertificate *keyOf = nullptr) {
    const auto make = [keyOf] {
        return keyOf != nullptr ? TestCertificate::selfSignedWithKeyOf(*keyOf) : TestCertificate::selfSigned();
    };
    for (int i = 0; i < 200; ++i) {
        TestCertificate made = make();
        if (made.certificatePem().size() == other.certificatePem().size()) return made;
    }
    return make();
}

// Signs bytes with the identity and checks the signature with the
// project's own verifier against the certificate text it hands out.
bool signsVerifiably(const SigningIdentity &identity) {
    const std::string bytes = "an event's bytes";
    Crypto::Signer signer;
    if (!signer.init(identity) || !signer.update(bytes.data(), bytes.size()) || !signer.finish()) return false;
    Crypto::Verifier verifier;
    return verifier.init(identity.certificatePem().c_str()) && verifier.update(bytes.data(), bytes.size()) &&
           verifier.finish(signer.signatureBytes(), static_cast<size_t>(signer.signatureLength()));
}

// What uses made while no descriptor was free gave. Nothing is checked
// while none is: a failed check could not even be printed.
struct Use {
    std::shared_ptr<const SigningIdentity> identity;
    std::string error;
};
struct UsesWithoutDescriptors {
    bool made = false;
    std::vector<Use> uses;
};
UsesWithoutDescriptors useWithoutDescriptors(HeldSigningIdentity &held, int count) {
    UsesWithoutDescriptors result;
    result.uses.resize(static_cast<size_t>(count));
    DescriptorsUsedUp used;
    result.made = used.made();
    if (!result.made) return result;
    for (Use &use : result.uses) use.identity = held.current(&use.error);
    return result;
}

class HeldSigningIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        Crypto::setPemLookups(
            [this](const std::string &id, std::string &out) {
                auto it = storeCertificates.find(id);
                if (it == storeCertificates.end()) return false;
                out = it->second;
                return true;
            },
            [this](const std::string &id, std::string &out) {
                auto it = storeKeys.find(id);
                if (it == storeKeys.end()) return false;
                out = it->second;
                return true;
            });
        ASSERT_TRUE(writeTextFile(certificatePath, Utils::replaceAll(first.certificatePem(), "\n", "\r\n")));
        ASSERT_TRUE(writeTextFile(keyPath, first.privateKeyPem()));
    }
    void TearDown() override { Crypto::setPemLookups(nullptr, nullptr); }

    // The two files moved over by new ones holding `identity`.
    void replaceFilesWith(const TestCertificate &identity) {
        ASSERT_TRUE(writeTextFile(dir.file("new-cert.pem"), identity.certificatePem()));
        ASSERT_TRUE(writeTextFile(dir.file("new-key.pem"), identity.privateKeyPem()));
        ASSERT_EQ(::rename(dir.file("new-cert.pem").c_str(), certificatePath.c_str()), 0);
        ASSERT_EQ(::rename(dir.file("new-key.pem").c_str(), keyPath.c_str()), 0);
    }

    TestCertificate first = TestCertificate::selfSigned();
    TestCertificate second = sameSizeAs(first);
    // The key of `first` certified anew: the certificate a host replaces
    // while it keeps its key file.
    TestCertificate firstAgain = sameSizeAs(first, &first);
    ScopedTempDir dir;
    const std::string certificatePath = dir.file("cert.pem");
    const std::string keyPath = dir.file("key.pem");
    std::map<std::string, std::string> storeCertificates{{"node", first.certificatePem()}};
    std::map<std::string, std::string> storeKeys{{"node", first.privateKeyPem()}};
};

// However the identity is given, a thousand uses decode its certificate and
// key once between them, read a file only once, and hand out one identity
// that signs verifiably with the certificate's text as resolved.
TEST_F(HeldSigningIdentityTest, EachFormIsDecodedOnceOverAThousandUses) {
    constexpr int kUses = 1000;
    struct Case {
        const char *name;
        std::string certificate;
        std::string key;
        uint64_t reads;  // what a reference names, read or looked up
    };
    const Case cases[] = {
        {"PEM text", first.certificatePem(), first.privateKeyPem(), 0},
        {"@file://", "@file://" + certificatePath, "@file://" + keyPath, 2},
        {"@", "@" + certificatePath, "@" + keyPath, 2},
        {"@certstore://", "@certstore://node", "@certstore://node", 2 * kUses},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeldSigningIdentity held(c.certificate, c.key, anHourAhead);
        const uint64_t decodesBefore = Crypto::pemDecodeCount();
        std::shared_ptr<const SigningIdentity> identity = held.current();
        ASSERT_NE(identity, nullptr);
        for (int i = 1; i < kUses; ++i) ASSERT_EQ(held.current(), identity);
        EXPECT_EQ(held.decodeCount(), 2u);
        EXPECT_EQ(Crypto::pemDecodeCount() - decodesBefore, 2u);
        EXPECT_EQ(held.readCount(), c.reads);
        EXPECT_EQ(identity->certificatePem(), first.certificatePem());
        EXPECT_TRUE(signsVerifiably(*identity));
    }
}

// A referenced file changed in any of the ways a host replaces one is used
// from the next use on, and only what changed is decoded again.
TEST_F(HeldSigningIdentityTest, AChangedFileIsUsedFromTheNextUse) {
    const std::string probe = dir.file("probe");
    struct Case {
        const char *name;
        std::function<void()> change;
        const TestCertificate &to;  // what the files then hold
    };
    const Case cases[] = {
        {"renamed over", [&] { replaceFilesWith(second); }, second},
        {"rewritten in place, same size and modification time",
         [&] {
             // Same size: both are P-256 certificates of the same names.
             ASSERT_EQ(firstAgain.certificatePem().size(), first.certificatePem().size());
             struct stat before {};
             ASSERT_EQ(::stat(certificatePath.c_str(), &before), 0);
             ASSERT_TRUE(waitForTheNextFileTick(certificatePath, probe));
             const int fd = ::open(certificatePath.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             const std::string text = Utils::replaceAll(firstAgain.certificatePem(), "\n", "\r\n");
             ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
             struct stat after {};
             ASSERT_EQ(::stat(certificatePath.c_str(), &after), 0);
             ASSERT_EQ(after.st_ino, before.st_ino);
             ASSERT_EQ(after.st_size, before.st_size);
             ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         },
         firstAgain},
        {"a link turned to another file",
         [&] {
             ASSERT_TRUE(writeTextFile(dir.file("again.pem"), firstAgain.certificatePem()));
             ASSERT_EQ(::symlink("again.pem", dir.file("link.pem").c_str()), 0);
             ASSERT_EQ(::rename(dir.file("link.pem").c_str(), certificatePath.c_str()), 0);
         },
         firstAgain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeTextFile(certificatePath, Utils::replaceAll(first.certificatePem(), "\n", "\r\n")));
        ASSERT_TRUE(writeTextFile(keyPath, first.privateKeyPem()));
        HeldSigningIdentity held("@file://" + certificatePath, "@" + keyPath, anHourAhead);
        std::shared_ptr<const SigningIdentity> before = held.current();
        ASSERT_NE(before, nullptr);
        ASSERT_EQ(held.current(), before);
        ASSERT_EQ(held.decodeCount(), 2u);

        c.change();
        std::shared_ptr<const SigningIdentity> after = held.current();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->certificatePem(), c.to.certificatePem());
        // The key file is the same, so only the certificate was decoded
        // again (renamed over: both were replaced).
        EXPECT_EQ(held.decodeCount(), std::string(c.name) == "renamed over" ? 4u : 3u);
        EXPECT_EQ(held.current(), after);
        // The identity handed out before stays whole for whoever holds it.
        EXPECT_EQ(before->certificatePem(), first.certificatePem());
        EXPECT_TRUE(signsVerifiably(*before));
        EXPECT_TRUE(signsVerifiably(*after));
        ::unlink(certificatePath.c_str());
    }
}

// A file read in the tick of its last change could be rewritten in that
// same tick without its identity showing it: it is read again at each use
// until its change time lies far enough back, then no more; its text,
// unchanged, is never decoded again.
TEST_F(HeldSigningIdentityTest, AFileReadTooSoonAfterItsChangeIsReadAgainUntilItSettles) {
    int64_t now = std::max(changeTimeNs(certificatePath), changeTimeNs(keyPath));
    HeldSigningIdentity held("@" + certificatePath, "@" + keyPath, [&now] { return now; });
    ASSERT_NE(held.current(), nullptr);
    EXPECT_EQ(held.readCount(), 2u);
    ASSERT_NE(held.current(), nullptr);
    EXPECT_EQ(held.readCount(), 4u);
    now += HeldSigningIdentity::kSettleNs;
    ASSERT_NE(held.current(), nullptr);
    EXPECT_EQ(held.readCount(), 6u);
    for (int i = 0; i < 100; ++i) ASSERT_NE(held.current(), nullptr);
    EXPECT_EQ(held.readCount(), 6u);
    EXPECT_EQ(held.decodeCount(), 2u);
}

// A referenced file that cannot give the identity fails each use with the
// loader's words, without being read or decoded again while it stays as it
// is; once it is put right, the next use has the identity.
TEST_F(HeldSigningIdentityTest, AFileThatGivesNoIdentityFailsEachUseUntilItIsPutRight) {
    struct Case {
        const char *name;
        std::function<void()> spoil;
        std::string error;
        uint64_t reads;  // made by the failing use
    };
    const Case cases[] = {
        {"missing", [&] { ASSERT_EQ(::unlink(certificatePath.c_str()), 0); },
         "PEM_read_bio_X509() failed for '" + certificatePath + "'", 0},
        {"a FIFO", [&] { ASSERT_EQ(::unlink(certificatePath.c_str()), 0);
                         ASSERT_EQ(::mkfifo(certificatePath.c_str(), 0600), 0); },
         "PEM_read_bio_X509() failed for '" + certificatePath + "' (it is a FIFO (named pipe), not a regular file)",
         1},
        {"not PEM", [&] { ASSERT_TRUE(writeTextFile(dir.file("junk"), "junk"));
                          ASSERT_EQ(::rename(dir.file("junk").c_str(), certificatePath.c_str()), 0); },
         "PEM_read_bio_X509() failed for '" + certificatePath + "'", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(certificatePath.c_str());
        ASSERT_TRUE(writeTextFile(certificatePath, first.certificatePem()));
        HeldSigningIdentity held("@file://" + certificatePath, "@file://" + keyPath, anHourAhead);
        ASSERT_NE(held.current(), nullptr);
        const uint64_t reads = held.readCount();
        const uint64_t decodes = held.decodeCount();

        c.spoil();
        for (int i = 0; i < 100; ++i) {
            std::string error;
            ASSERT_EQ(held.current(&error), nullptr);
            ASSERT_EQ(error, c.error);
        }
        EXPECT_EQ(held.readCount(), reads + c.reads);
        EXPECT_LE(held.decodeCount(), decodes + 1);

        ::unlink(certificatePath.c_str());
        ASSERT_TRUE(writeTextFile(certificatePath, firstAgain.certificatePem()));
        std::shared_ptr<const SigningIdentity> back = held.current();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->certificatePem(), firstAgain.certificatePem());
    }
}

// A read that fails for want of a descriptor says nothing of the file: the
// use fails naming the system's cause (not a PEM decode), nothing of the read
// is held, and the next use with descriptors free reads the file and signs.
// A file unchanged since it was read well is not read again, so it signs
// while no descriptor is free; one replaced meanwhile is read once one is.
TEST_F(HeldSigningIdentityTest, AReadThatFailedIsTriedAgainAtTheNextUse) {
    const auto failedRead = [](const char *what, const std::string &path) {
        return std::string("cannot read the ") + what + " file '" + path + "' (" +
               platformFileErrorReason(EMFILE) + "); it is read again at the next use";
    };
    HeldSigningIdentity held("@file://" + certificatePath, "@" + keyPath, anHourAhead);
    UsesWithoutDescriptors uses = useWithoutDescriptors(held, 3);
    ASSERT_TRUE(uses.made);
    for (const Use &use : uses.uses) {
        EXPECT_EQ(use.identity, nullptr);
        EXPECT_EQ(use.error, failedRead("certificate", certificatePath));
    }
    EXPECT_EQ(held.decodeCount(), 0u);
    std::shared_ptr<const SigningIdentity> identity = held.current();
    ASSERT_NE(identity, nullptr);
    EXPECT_TRUE(signsVerifiably(*identity));
    uses = useWithoutDescriptors(held, 10);
    ASSERT_TRUE(uses.made);
    for (const Use &use : uses.uses) EXPECT_EQ(use.identity, identity);

    struct Case {
        const char *name;
        std::function<void()> change;
        const char *what;  // the file whose read fails
        std::string path;
        const TestCertificate &to;
        uint64_t decodes;  // made once the read succeeds
    };
    const Case cases[] = {
        {"the certificate renamed over",
         [&] {
             ASSERT_TRUE(writeTextFile(dir.file("new-cert.pem"), firstAgain.certificatePem()));
             ASSERT_EQ(::rename(dir.file("new-cert.pem").c_str(), certificatePath.c_str()), 0);
         },
         "certificate", certificatePath, firstAgain, 1},
        // The same text in another file: read again, and not decoded.
        {"the key renamed over by its own text",
         [&] {
             ASSERT_TRUE(writeTextFile(dir.file("new-key.pem"), first.privateKeyPem()));
             ASSERT_EQ(::rename(dir.file("new-key.pem").c_str(), keyPath.c_str()), 0);
         },
         "private key", keyPath, firstAgain, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t decodes = held.decodeCount();
        c.change();
        uses = useWithoutDescriptors(held, 3);
        ASSERT_TRUE(uses.made);
        for (const Use &use : uses.uses) {
            EXPECT_EQ(use.identity, nullptr);
            EXPECT_EQ(use.error, failedRead(c.what, c.path));
        }
        std::shared_ptr<const SigningIdentity> after = held.current();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->certificatePem(), c.to.certificatePem());
        EXPECT_TRUE(signsVerifiably(*after));
        EXPECT_EQ(held.decodeCount() - decodes, c.decodes);
    }
}

// A file read again only because it had not settled is still the file last
// read well: a read of it that fails keeps what that read gave, and it is
// read again at the next use until it settles.
TEST_F(HeldSigningIdentityTest, AFileNotSettledKeepsItsGoodReadWhenItsReadFails) {
    int64_t now = std::max(changeTimeNs(certificatePath), changeTimeNs(keyPath));
    HeldSigningIdentity held("@" + certificatePath, "@" + keyPath, [&now] { return now; });
    std::shared_ptr<const SigningIdentity> identity = held.current();
    ASSERT_NE(identity, nullptr);
    const UsesWithoutDescriptors uses = useWithoutDescriptors(held, 2);
    ASSERT_TRUE(uses.made);
    for (const Use &use : uses.uses) {
        EXPECT_EQ(use.identity, identity);
        EXPECT_EQ(use.error, "");
    }
    EXPECT_EQ(held.readCount(), 6u);
    now += HeldSigningIdentity::kSettleNs;
    EXPECT_EQ(held.current(), identity);
    EXPECT_EQ(held.readCount(), 8u);
    EXPECT_EQ(held.current(), identity);
    EXPECT_EQ(held.readCount(), 8u);
    EXPECT_EQ(held.decodeCount(), 2u);
}

// A private key that is not its certificate's would sign and never verify:
// the pair is judged once, when decoded, and refused with a line naming both
// (for references), in whatever form it is given; once the key file is put
// right, the next use signs.
TEST_F(HeldSigningIdentityTest, AKeyThatIsNotTheCertificatesIsRefused) {
    ERR_clear_error();
    storeKeys["other"] = second.privateKeyPem();
    ASSERT_TRUE(writeTextFile(keyPath, second.privateKeyPem()));
    struct Case {
        const char *name;
        std::string certificate;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        {"PEM text", first.certificatePem(), second.privateKeyPem(),
         "the private key does not match the certificate"},
        {"files", "@file://" + certificatePath, "@" + keyPath,
         "the private key in '" + keyPath + "' does not match the certificate in '" + certificatePath + "'"},
        {"store entries", "@certstore://node", "@certstore://other",
         "the private key of '@certstore://other' does not match the certificate of '@certstore://node'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeldSigningIdentity held(c.certificate, c.key, anHourAhead);
        for (int i = 0; i < 100; ++i) {
            std::string error;
            ASSERT_EQ(held.current(&error), nullptr);
            ASSERT_EQ(error, c.error);
        }
        EXPECT_EQ(held.decodeCount(), 2u);
    }
    // The queue of library errors is left empty by the judgement.
    EXPECT_EQ(ERR_peek_error(), 0ul);

    HeldSigningIdentity held("@file://" + certificatePath, "@" + keyPath, anHourAhead);
    ASSERT_EQ(held.current(), nullptr);
    replaceFilesWith(first);
    std::shared_ptr<const SigningIdentity> identity = held.current();
    ASSERT_NE(identity, nullptr);
    EXPECT_TRUE(signsVerifiably(*identity));
}

// A store entry is looked up at each use, and decoded only when its text
// changed; an entry that goes fails the use.
TEST_F(HeldSigningIdentityTest, AChangedStoreEntryIsDecodedAgainAndOnlyThen) {
    HeldSigningIdentity held("@certstore://node", "@certstore://node");
    std::shared_ptr<const SigningIdentity> before = held.current();
    ASSERT_NE(before, nullptr);
    storeCertificates["node"] = second.certificatePem();
    storeKeys["node"] = second.privateKeyPem();
    std::shared_ptr<const SigningIdentity> after = held.current();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->certificatePem(), second.certificatePem());
    EXPECT_TRUE(signsVerifiably(*after));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(held.current(), after);
    EXPECT_EQ(held.decodeCount(), 4u);
    storeCertificates.clear();
    std::string error;
    EXPECT_EQ(held.current(&error), nullptr);
    EXPECT_EQ(error, "PEM_read_bio_X509() failed");
}

// Events are signed on several threads at once (a group's queue, the slow
// I/O queue, host threads): each signature has its own context over the one
// held key, and every one of them verifies.
TEST_F(HeldSigningIdentityTest, SignaturesMadeOnManyThreadsAtOnceAllVerify) {
    constexpr int kThreads = 8;
    constexpr int kSignatures = 100;
    HeldSigningIdentity held("@file://" + certificatePath, "@file://" + keyPath, anHourAhead);
    std::vector<int> verified(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&held, &verified, t] {
            for (int i = 0; i < kSignatures; ++i) {
                std::shared_ptr<const SigningIdentity> identity = held.current();
                if (identity != nullptr && signsVerifiably(*identity)) ++verified[t];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(verified[t], kSignatures) << t;
    EXPECT_EQ(held.decodeCount(), 2u);
}

// Signing requests that name the same texts share one held identity; the
// least recently named goes once more texts are named than are kept.
TEST_F(HeldSigningIdentityTest, TheCacheKeepsOneIdentityPerTextsForTheMostRecentlyNamed) {
    Crypto::SigningIdentityCache cache;
    const std::string certificate = first.certificatePem();
    std::shared_ptr<HeldSigningIdentity> held = cache.identityFor(certificate, first.privateKeyPem());
    EXPECT_EQ(cache.identityFor(certificate, first.privateKeyPem()), held);
    // The same certificate with another key is another identity, and so is
    // a split of the same bytes between the two texts.
    EXPECT_NE(cache.identityFor(certificate, second.privateKeyPem()), held);
    EXPECT_NE(cache.identityFor(certificate + "x", first.privateKeyPem().substr(0)), held);
    EXPECT_NE(cache.identityFor(certificate.substr(0, certificate.size() - 1),
                                certificate.substr(certificate.size() - 1) + first.privateKeyPem()),
              held);
    for (size_t i = 0; i < Crypto::SigningIdentityCache::kMaxEntries; ++i) {
        cache.identityFor("@" + dir.file(std::to_string(i)), "@" + keyPath);
    }
    EXPECT_EQ(cache.size(), Crypto::SigningIdentityCache::kMaxEntries);
    EXPECT_NE(cache.identityFor(certificate, first.privateKeyPem()), held);
}

}  // namespace
