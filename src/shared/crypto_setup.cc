/*
 * Keeps one process-wide State and uses it to prepare OpenSSL, cache the operating system's roots,
 * switch to the FIPS provider and create TLS contexts. loadFipsProvider refuses to run before
 * initialize; the curves and suites it stores are applied by createSslCtx while fipsActive is set.
 * Requests for roots go through appendCachedCaCertificates, which refills the cache under
 * cryptoLock when it is empty or too old and then adds its certificates to the caller's store.
 * Dropping the cache or naming other locations moves rootsGeneration on, so holders of earlier
 * copies can notice.
 */
#include "shared/crypto_setup.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <memory>
#include <mutex>

#include "foundation/i_logger.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "platform/dynamic_library.h"
#include "platform/platform.h"
#include "platform/regular_file.h"

namespace Crypto {

namespace {

constexpr int64_t kCacheLifetimeMs = kTrustedRootsLifetimeMs;
constexpr char kDefaultFipsCurves[] = "secp521r1:secp384r1:secp256r1";
constexpr char kDefaultFipsCipherSuites[] = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
// Must stay the same text as in the module line of fipsConfigurationText, or that line would keep
// the placeholder instead of the path.
constexpr char kModulePlaceholder[] = "@ZVT_FIPS_MODULE@";

// Variables through which the machine could change the library's behaviour.
constexpr const char *kClearedVariables[] = {
    "OPENSSL_CONF",   "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
    "SSL_CERT_DIR",   "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER",
};

// One instance serves the process. The flags are atomic so that isInitialized, isFipsValidated and
// createSslCtx can read them without cryptoLock, while the cache, its build time and the root
// locations are used only with the lock held.
struct State {
    std::atomic<bool> setUpDone{false};
    std::atomic<bool> initialised{false};
    std::atomic<bool> fipsActive{false};
    // Survives shutdown, so a new initialize does not allow a second load; only
    // testing::forgetFipsAttempt clears it.
    std::atomic<bool> fipsAttempted{false};

    // Guards everything below it.
    std::mutex cryptoLock;
    bool osTrustStoreEnabled = true;
    std::vector<std::string> trustedRootLocations;
    X509_STORE *caCache = nullptr;
    int64_t caCacheBuiltMs = 0;
    // Atomic so that trustedRootsGeneration can read it without the lock; the increments happen
    // with the lock held.
    std::atomic<uint64_t> rootsGeneration{0};

    // Written only by loadFipsProvider (before TLS work starts).
    std::string fipsModuleDirectory;
    std::string fipsCurves = kDefaultFipsCurves;
    std::string fipsCipherSuites = kDefaultFipsCipherSuites;

    // A function pointer, so tests can move time on and expire the root cache without waiting.
    std::atomic<int64_t (*)()> clock{&Utils::steadyNowMs};

    // The default provider, when a failed FIPS load had to bring it back.
    OSSL_PROVIDER *defaultProvider = nullptr;
};

// The local static is built on first use, and the language makes that construction thread-safe, so
// the order in which other globals are initialised does not matter.
State &state() {
    static State instance;
    return instance;
}

// Gives null both when there is no logger and when the level is switched off, so callers need a
// single test before they format a message.
ILogger *loggerAt(int32_t level) {
    ILogger *log = processLog();
    return log != nullptr && log->isLoggable(level) ? log : nullptr;
}

// The caller must hold cryptoLock. The generation moves on even when there was no cache to free,
// because initialize, shutdown and the trust store switch also change what the roots are.
void dropCacheLocked(State &s) {
    if (s.caCache != nullptr) {
        X509_STORE_free(s.caCache);
        s.caCache = nullptr;
    }
    s.caCacheBuiltMs = 0;
    s.rootsGeneration.fetch_add(1);
}

// The "module-mac" value of an `openssl fipsinstall` output file; empty when
// it has none, with `unread` telling why a file that opened was refused.
std::string readModuleMac(const std::string &configPath, std::string &unread) {
    // Never waits on a FIFO or a device, nor reads one without end.
    std::string text;
    const RegularFileRead read = platformReadRegularFile(configPath.c_str(), kMaxWholeFileBytes, text);
    // A missing file is the usual case of a module not installed; any other
    // (no descriptor free, ...) is named, never taken for a missing one.
    const bool missing = read.error == RegularFileReadError::cannotOpen && read.systemError == ENOENT &&
                         read.refusal.empty();
    // For a missing file `unread` stays empty, which makes loadFipsProvider log its message
    // without a reason.
    if (!read.ok() && !missing) {
        unread = read.reason();
    }
    std::istringstream file(text);
    std::string line;
    while (std::getline(file, line)) {
        // Splitting at the first '=' lets a value hold further ones, and lines without it, such as
        // section headings, are passed over. "module-mac = AB:CD" gives the key "module-mac" and
        // the value "AB:CD".
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        Utils::trim(key);
        Utils::trim(value);
        // The first match wins, whatever section of the file it stands in.
        if (key == "module-mac") {
            return value;
        }
    }
    return {};
}

// Adds the certificates of `roots` to `store`.
void addRoots(X509_STORE *store, X509_STORE *roots) {
    // The objects still belong to `roots`. X509_STORE_add_cert takes its own reference to each
    // certificate, so `roots` may be freed right after this function, as the used-once path of
    // appendCachedCaCertificates does.
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(roots);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT *object = sk_X509_OBJECT_value(objects, i);
        // A store can hold revocation lists beside certificates; those are skipped.
        if (X509_OBJECT_get_type(object) == X509_LU_X509) {
            X509_STORE_add_cert(store, X509_OBJECT_get0_X509(object));
        }
    }
}

// Does not ask isLoggable as loggerAt does: a fatal line goes to whatever logger there is. The
// text passes through "%s", so a percent sign in it is never read as a format.
void fipsFailure(const char *text) {
    if (ILogger *log = processLog(); log != nullptr) {
        log->fatal("Crypto", "%s", text);
    }
}

}  // namespace

// A repeated call returns the stored result and drops the lookups it was given, so new lookups
// need a shutdown first. `initialised` is set last, so isInitialized turns true only when the
// lookups are in place.
bool initialize(PemLookup certificateLookup, PemLookup privateKeyLookup) {
    State &s = state();
    if (s.setUpDone.load()) {
        return s.initialised.load();
    }
    // Must come before the OpenSSL calls below, since the library reads some of these variables
    // while it initialises and would keep what it saw.
    for (const char *name : kClearedVariables) {
        Utils::setEnv(name, nullptr);
    }
    // OpenSSL initialises itself on first use and would then load its default configuration file;
    // making this call first, with the flag, prevents that.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    s.setUpDone = true;
    s.initialised = false;
    s.fipsActive = false;
    {
        std::lock_guard<std::mutex> lock(s.cryptoLock);
        dropCacheLocked(s);
        s.osTrustStoreEnabled = true;
        s.trustedRootLocations.clear();
    }
    setPemLookups(std::move(certificateLookup), std::move(privateKeyLookup));
    s.initialised = true;
    return true;
}

// Resets only the state kept here: OpenSSL itself stays initialised, and the PEM lookups remain
// until the next initialize replaces them. Clearing setUpDone is what lets that initialize run in
// full.
void shutdown() {
    State &s = state();
    s.setUpDone = false;
    s.initialised = false;
    s.fipsActive = false;
    std::lock_guard<std::mutex> lock(s.cryptoLock);
    s.trustedRootLocations.clear();
    s.osTrustStoreEnabled = true;
    dropCacheLocked(s);
}

bool isInitialized() { return state().initialised.load(); }

bool isFipsValidated() { return state().fipsActive.load(); }

void setTrustedRootCertificateLocations(const std::vector<std::string> *names) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.cryptoLock);
    // The clear below would empty the very list the caller passed, so handing the state its own
    // list changes nothing and leaves the generation alone.
    if (names == &s.trustedRootLocations) {
        return;
    }
    s.trustedRootLocations.clear();
    if (names == nullptr) {
        platformDefaultCaStoreNames(s.trustedRootLocations);
    } else {
        s.trustedRootLocations = *names;
    }
    s.rootsGeneration.fetch_add(1);
}

uint64_t trustedRootsGeneration() { return state().rootsGeneration.load(); }

void setOsTrustStoreEnabled(bool enabled) {
    State &s = state();
    // Carries the result out of the locked block, so the message is logged after the lock is
    // released. Setting the value it already has costs no rebuild and does not move the
    // generation.
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(s.cryptoLock);
        changed = s.osTrustStoreEnabled != enabled;
        s.osTrustStoreEnabled = enabled;
        if (changed) {
            dropCacheLocked(s);
        }
    }
    if (changed) {
        if (ILogger *log = loggerAt(kLogInfo)) {
            log->info("Crypto", enabled ? "operating system trust store enabled for certificate verification"
                                        : "operating system trust store disabled for certificate verification");
        }
    }
}

// The lock is held for the whole call: threads that arrive together wait for one rebuild instead
// of each reading the stores, and the cache cannot be freed while its certificates are being
// added.
void appendCachedCaCertificates(X509_STORE *store) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.cryptoLock);
    if (store == nullptr || !s.osTrustStoreEnabled) {
        return;
    }
    const int64_t now = s.clock.load()();
    // The limit itself still counts as fresh: a cache built at 1000 ms serves until 61000 and is
    // dropped at 61001. Dropping it leaves caCache null, which leads into the rebuild below within
    // the same call.
    if (s.caCache != nullptr && now - s.caCacheBuiltMs > kCacheLifetimeMs) {
        if (ILogger *log = loggerAt(kLogDebug)) {
            log->debug("Crypto", "appendCachedCaCertificates cache expired - will rebuild");
        }
        dropCacheLocked(s);
    } else if (s.caCache != nullptr) {
        if (ILogger *log = loggerAt(kLogDebug)) {
            log->debug("Crypto", "appendCachedCaCertificates using cached store");
        }
    }
    if (s.caCache == nullptr) {
        // Age counts from before the stores are read, so the time spent reading is part of it. If
        // the rebuild fails the value has no effect, because age is tested only when a cache
        // exists.
        s.caCacheBuiltMs = now;
        if (ILogger *log = loggerAt(kLogDebug)) {
            log->debug("Crypto", "appendCachedCaCertificates rebuilding cache");
        }
        // Filled as a local and handed to the state only at the end, so each early return leaves
        // caCache null and the next call tries again.
        X509_STORE *cache = X509_STORE_new();
        if (cache == nullptr) {
            if (ILogger *log = loggerAt(kLogError)) {
                log->error("Crypto", "appendCachedCaCertificates: X509_STORE_new failed");
            }
            return;
        }
        std::vector<std::string> refusals;
        int32_t failedReads = 0;
        const int32_t added =
            platformAddCaCertificatesFromSystemStores(cache, &s.trustedRootLocations, &refusals, &failedReads);
        for (const std::string &refusal : refusals) {
            if (ILogger *log = loggerAt(kLogWarning)) {
                log->warning("Crypto", "trusted root certificate file %s", refusal.c_str());
            }
        }
        // An empty result is not cached, and the caller's store stays as it was. This test comes
        // before the one for failed reads, so a rebuild that found no roots does not move the
        // generation.
        if (added <= 0) {
            if (ILogger *log = loggerAt(kLogWarning)) {
                log->warning("Crypto", "appendCachedCaCertificates failed to cache any root CA certificates");
            }
            X509_STORE_free(cache);
            return;
        }
        if (failedReads > 0) {
            // A read that failed for the moment judges nothing of the roots:
            // what the others gave serves this store alone, and the next use
            // reads the stores again. A holder of copies made from it (a
            // held TLS context) sees the generation move on.
            if (ILogger *log = loggerAt(kLogDebug)) {
                log->debug("Crypto", "appendCachedCaCertificates: %d store(s) could not be read, %d root CA "
                                     "certificates/bundles used once",
                           failedReads, added);
            }
            s.rootsGeneration.fetch_add(1);
            addRoots(store, cache);
            X509_STORE_free(cache);
            return;
        }
        if (ILogger *log = loggerAt(kLogDebug)) {
            log->debug("Crypto", "appendCachedCaCertificates cached %d root CA certificates/bundles", added);
        }
        // The state owns the store from here on; dropCacheLocked frees it.
        s.caCache = cache;
    }
    addRoots(store, s.caCache);
}

// Going through a temporary store applies the switch, the lock and the expiry rules of
// appendCachedCaCertificates unchanged, so a disabled trust store appends nothing. Entries already
// in the list are kept.
void getOsTrustedRootCertificates(CertificateList *list) {
    if (list == nullptr) {
        return;
    }
    X509_STORE *temporary = X509_STORE_new();
    if (temporary == nullptr) {
        return;
    }
    appendCachedCaCertificates(temporary);
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(temporary);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT *object = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(object) == X509_LU_X509) {
            // A duplicate, not a reference, so it is independent of the temporary store and of the
            // cache. A certificate that cannot be duplicated is left out.
            if (X509 *copy = X509_dup(X509_OBJECT_get0_X509(object)); copy != nullptr) {
                list->push_back(copy);
            }
        }
    }
    X509_STORE_free(temporary);
}

// Null counts as empty, which gives "/zvt-fips.so"; a directory written lib\fips gives
// "lib/fips/zvt-fips.so".
std::string fipsModulePath(const char *directory) {
    std::string path = directory != nullptr ? directory : "";
    path += "/";
    path += kFipsModuleFileName;
    return Utils::replaceAll(path, "\\", "/");
}

// With the path /proc/self/fd/7 and the MAC AB:CD the text ends in "module = /proc/self/fd/7" and
// "module-mac = AB:CD". The MAC line must come last because it belongs to fips_sect, the last
// section opened.
std::string fipsConfigurationText(const std::string &modulePath, const std::string &moduleMac) {
    static const char *const kLines[] = {
        "openssl_conf = openssl_init",
        "config_diagnostics = 1",
        "[openssl_init]",
        "providers = provider_sect",
        "[provider_sect]",
        "fips = fips_sect",
        "[fips_sect]",
        "activate = 1",
        "conditional-errors = 1",
        "security-checks = 1",
        "module = @ZVT_FIPS_MODULE@",
    };
    std::string text;
    for (const char *line : kLines) {
        text += line;
        text += "\n";
    }
    text += "module-mac = " + moduleMac + "\n";
    return Utils::replaceAll(text, kModulePlaceholder, modulePath);
}

bool loadFipsProvider(const char *directory, bool /*debug*/, const char *curves, const char *cipherSuites) {
    State &s = state();
    // The order of the two tests matters: a call before initialize does not use up the single
    // attempt. Once the exchange has run, any outcome uses it up, even a directory that is refused
    // as too long.
    if (!s.initialised.load() || s.fipsAttempted.exchange(true)) {
        return false;
    }
    const std::string directoryText = directory != nullptr ? directory : "";
    if (directoryText.size() > kMaxFipsDirectoryLength) {
        fipsFailure("fips module directory is longer than 260 characters");
        return false;
    }
    s.fipsModuleDirectory = Utils::replaceAll(directoryText, "\\", "/");
    // createSslCtx reads both strings without a lock once it sees fipsActive, so they are stored
    // here, well before the flag is set at the end.
    s.fipsCurves = curves != nullptr && *curves != '\0' ? curves : kDefaultFipsCurves;
    s.fipsCipherSuites = cipherSuites != nullptr && *cipherSuites != '\0' ? cipherSuites : kDefaultFipsCipherSuites;
    s.fipsActive = false;

    const std::string modulePath = fipsModulePath(s.fipsModuleDirectory.c_str());
    const std::string macFile = s.fipsModuleDirectory + "/" + kFipsModuleConfigFileName;
    std::string unread;
    const std::string mac = readModuleMac(macFile, unread);
    // Covers an unreadable file, a missing one and one without the key. No provider has been
    // touched yet, so returning here leaves OpenSSL working as before.
    if (mac.empty()) {
        if (ILogger *log = processLog(); log != nullptr) {
            if (unread.empty()) {
                log->fatal("Crypto", "no module-mac in '%s': run 'openssl fipsinstall' for the fips module",
                           macFile.c_str());
            } else {
                log->fatal("Crypto", "no module-mac in '%s' (%s): run 'openssl fipsinstall' for the fips module",
                           macFile.c_str(), unread.c_str());
            }
        }
        return false;
    }
    // The module is code that will run in the process, and OpenSSL's own
    // loader waits for ever on a FIFO: it is opened without waiting and
    // judged as every module is, and OpenSSL is given the judged file
    // through /proc, so what it loads (and checks against the MAC) is what
    // was judged. The descriptor stays open for the life of the process:
    // OpenSSL knows the module by that name, and may keep it mapped after a
    // failed load.
    std::string refused;
    const int moduleFd = platformOpenModuleFile(modulePath.c_str(), nullptr, &refused);
    if (moduleFd < 0) {
        if (ILogger *log = processLog(); log != nullptr) {
            log->fatal("Crypto", "cannot load fips module '%s': %s", modulePath.c_str(), refused.c_str());
        }
        return false;
    }
    const std::string configuration = fipsConfigurationText("/proc/self/fd/" + std::to_string(moduleFd), mac);
    if (ILogger *log = loggerAt(kLogInfo)) {
        log->info("Crypto", "loading fips module '%s'\n%s", modulePath.c_str(), configuration.c_str());
    }

    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        fipsFailure("BIO_new failed\n");
        return false;
    }
    // Loaded ahead of the others, so that the default provider does not start by itself while the
    // FIPS provider is being set up.
    OSSL_PROVIDER *nullProvider = OSSL_PROVIDER_load(nullptr, "null");
    OSSL_PROVIDER *fipsProvider = nullptr;
    // The FIPS module has no encoders or decoders for keys; the base provider supplies them, and
    // without it PEM and DER keys could not be read.
    OSSL_PROVIDER *baseProvider = nullptr;
    bool ok = false;
    if (BIO_puts(bio, configuration.c_str()) < 1) {
        fipsFailure("BIO_puts failed\n");
    } else if (CONF *conf = NCONF_new_ex(nullptr, nullptr); conf != nullptr) {
        if (NCONF_load_bio(conf, bio, nullptr) == 1) {
            // Must precede the load by name that follows: the configuration is what ties the name
            // "fips" to the module file and its MAC.
            if (CONF_modules_load(conf, nullptr, 0) != 1) {
                fipsFailure("CONF_modules_load failed");
                // A load that failed part-way can leave configuration modules behind; the argument
                // 1 unloads the built-in ones as well.
                CONF_modules_unload(1);
            } else if ((fipsProvider = OSSL_PROVIDER_load(nullptr, "fips")) == nullptr) {
                fipsFailure("OSSL_PROVIDER_load (fips) failed");
            } else if ((baseProvider = OSSL_PROVIDER_load(nullptr, "base")) == nullptr) {
                fipsFailure("OSSL_PROVIDER_load (base) failed");
            } else if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
                fipsFailure("EVP_default_properties_enable_fips failed");
            } else {
                // Reached only with both providers loaded and the default property query set to
                // FIPS, so later fetches that name no properties get FIPS implementations.
                ok = true;
            }
        }
        NCONF_free(conf);
    }
    BIO_free(bio);

    // The handles are released in the reverse order of loading; one that is still null belongs to
    // a step that was not reached or failed.
    if (!ok) {
        // Back to the library's defaults: the providers loaded here go, and the
        // default provider (which loading "null" keeps from starting on its
        // own) is made available, so digests and ciphers keep working.
        if (baseProvider != nullptr) OSSL_PROVIDER_unload(baseProvider);
        if (fipsProvider != nullptr) OSSL_PROVIDER_unload(fipsProvider);
        if (nullProvider != nullptr) OSSL_PROVIDER_unload(nullProvider);
        if (OSSL_PROVIDER_available(nullptr, "default") != 1) {
            // Held for the life of the process.
            state().defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        }
        return false;
    }
    s.fipsActive = true;
    return true;
}

// The chain of settings stops at the first failure, and the context is then freed, so a caller
// never gets one that carries only part of the policy. No trusted roots are added here; that is
// left to the caller, for example through appendCachedCaCertificates.
SSL_CTX *createSslCtx(const SSL_METHOD *method) {
    if (method == nullptr) {
        return nullptr;
    }
    SSL_CTX *context = SSL_CTX_new(method);
    if (context == nullptr) {
        return nullptr;
    }
    State &s = state();
    // Read once, so a change of the flag during the call cannot mix the two policies in one
    // context.
    const bool fips = s.fipsActive.load();
    const char *failed = nullptr;
    // With the floor at TLS 1.3 the FIPS branch needs only SSL_CTX_set_ciphersuites, which governs
    // TLS 1.3 suites; the separate cipher list for TLS 1.2 and below never comes into play.
    if (SSL_CTX_set_min_proto_version(context, fips ? TLS1_3_VERSION : TLS1_2_VERSION) != 1) {
        failed = "SSL_CTX_set_min_proto_version failed";
    } else if (fips && SSL_CTX_set1_curves_list(context, s.fipsCurves.c_str()) != 1) {
        failed = "SSL_CTX_set1_curves_list failed";
    } else if (fips && SSL_CTX_set_ciphersuites(context, s.fipsCipherSuites.c_str()) != 1) {
        failed = "SSL_CTX_set_ciphersuites failed";
    }
    if (failed != nullptr) {
        if (ILogger *log = loggerAt(kLogError)) {
            log->error("Crypto", "%s", failed);
        }
        SSL_CTX_free(context);
        return nullptr;
    }
    // With no callback OpenSSL's own verdict stands. A client ends the handshake on a certificate
    // that fails; a server asks for a client certificate but goes on without one, because
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT is not set.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

namespace testing {

// The stored build time is not converted, so a cache built under the previous clock is aged
// against the new one.
void setClock(int64_t (*nowMs)()) { state().clock.store(nowMs != nullptr ? nowMs : &Utils::steadyNowMs); }

// Changes only the flag: no provider is loaded, and createSslCtx uses whatever curves and suites
// are stored, the defaults unless loadFipsProvider replaced them.
void forceFipsActive(bool active) { state().fipsActive = active; }

// Clears only the attempt mark; fipsActive and any loaded provider stay, and initialize is still
// required before the next attempt.
void forgetFipsAttempt() { state().fipsAttempted = false; }

}  // namespace testing

}  // namespace Crypto
