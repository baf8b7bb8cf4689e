#pragma once

// The process-wide state of the crypto layer: library set-up, the cache of
// the operating system's trusted roots, the FIPS provider switch and the
// creation of every TLS context.
//
// initialize, shutdown, setTrustedRootCertificateLocations and
// loadFipsProvider change process state (and the environment): call them
// while no other thread does TLS work, in practice during library set-up
// before other threads start. appendCachedCaCertificates,
// getOsTrustedRootCertificates, setOsTrustStoreEnabled and createSslCtx may
// run on any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/crypto_keys.h"
#include "shared/crypto_types.h"

namespace Crypto {

// Prepares the library once: clears the OpenSSL environment variables,
// skips every OpenSSL configuration file and stores the two "@certstore://"
// lookups. A second call before shutdown changes nothing. True.
bool initialize(PemLookup certificateLookup, PemLookup privateKeyLookup);
void shutdown();
bool isInitialized();
// True while the FIPS provider is loaded and FIPS properties are on.
bool isFipsValidated();

// Names of the system certificate stores to trust: "ROOT" (the system CA
// bundle) for null, otherwise the names given (PEM files or hashed
// certificate directories). Takes effect at the next rebuild of the cache.
void setTrustedRootCertificateLocations(const std::vector<std::string> *names);
void setOsTrustStoreEnabled(bool enabled);

// Adds the cached system roots to the caller's store. The cache is rebuilt
// when it is more than 60 s old; nothing is added while the OS trust store
// is disabled. A rebuild in which a store could not be read for what the
// system did at that moment (no descriptor free, ...) serves this call
// alone: nothing of it is kept, the generation moves on, and the next call
// reads the stores again.
void appendCachedCaCertificates(X509_STORE *store);
// Appends copies of the cached system roots to the list.
void getOsTrustedRootCertificates(CertificateList *list);
// How long the cached system roots serve before they are read again.
constexpr int64_t kTrustedRootsLifetimeMs = 60000;
// Changes whenever what the system roots are may have changed: the trust
// store switched on or off, other locations named, the cache dropped. A
// holder of copies made under one generation holds them while it lasts, and
// for kTrustedRootsLifetimeMs at most.
uint64_t trustedRootsGeneration();

// Longest FIPS module directory accepted.
constexpr size_t kMaxFipsDirectoryLength = 260;
// The FIPS module file inside the configured directory.
constexpr char kFipsModuleFileName[] = "zvt-fips.so";
// Written by `openssl fipsinstall` beside the module; holds "module-mac".
constexpr char kFipsModuleConfigFileName[] = "fipsmodule.cnf";

// Loads the FIPS provider from `directory` once per process (later calls,
// and calls before initialize, give false). The module's MAC comes from the
// directory's fipsmodule.cnf, read by platformReadRegularFile: one that is
// not a regular file, is 2 GiB or larger, or is there but cannot be read
// (no descriptor free, ...) gives the fatal line "no module-mac in '<file>'
// (<reason>): run 'openssl fipsinstall' for the fips module". The module is opened without waiting and judged before OpenSSL
// is given it, as every module is (platformOpenModuleFile: a regular file
// that neither group nor others may write, owned by root or the effective
// user); one refused gives the fatal line "cannot load fips module '<file>':
// <reason>". OpenSSL loads the judged file through its descriptor's
// /proc/self/fd name, held open for the life of the process. Empty or null
// curves and suites take the defaults. Every failure is logged at level 0
// and leaves the default provider working. `debug` is accepted and not
// used. Returns isFipsValidated().
bool loadFipsProvider(const char *directory, bool debug, const char *curves, const char *cipherSuites);

// directory + "/zvt-fips.so" with every "\\" written as "/".
std::string fipsModulePath(const char *directory);
// The provider configuration handed to the library (lines ended by "\n").
std::string fipsConfigurationText(const std::string &modulePath, const std::string &moduleMac);

// A new TLS context for `method` (the caller frees it), or null. The floor is
// TLS 1.2 (TLS 1.3 in FIPS mode, with the FIPS groups and suites) and peer
// verification is on; callers that must not verify turn it off themselves.
SSL_CTX *createSslCtx(const SSL_METHOD *method);

namespace testing {

// Replaces the monotonic millisecond clock of the root cache (null restores).
void setClock(int64_t (*nowMs)());
// Pretends the FIPS provider is (not) active, for the TLS context policy.
void forceFipsActive(bool active);
// Allows another loadFipsProvider attempt in this process.
void forgetFipsAttempt();

}  // namespace testing

}  // namespace Crypto
