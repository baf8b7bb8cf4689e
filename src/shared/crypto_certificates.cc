/*
 * Turns certificate and key text or PKCS#12 data into OpenSSL objects, renders those objects as
 * PEM or readable fields, and installs them in a TLS context. Text passes through reference
 * resolution before it is decoded, so a caller may give a reference in place of PEM. Certificates
 * and keys travel as raw pointers: whoever receives one from a loader must free it, and a list is
 * emptied through clearCertificateList. The text helpers return an empty string on failure, while
 * the functions returning bool, other than getCertificateDescriptor, explain a failure in
 * errorText. No state is kept here between calls.
 */
#include "shared/crypto_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <vector>

#include "config/certificate_descriptor.h"
#include "foundation/utils_encoding.h"
#include "shared/byte_array.h"
#include "shared/crypto_keys.h"

namespace Crypto {

namespace {

constexpr char kBeginMarker[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEndMarker[] = "-----END CERTIFICATE-----";
// sizeof counts the terminating zero, so 26 - 1 gives the 25 visible characters.
constexpr size_t kEndMarkerLength = sizeof(kEndMarker) - 1;

// Frees the BIO on every path, which lets the functions below return early.
struct BioDeleter {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

X509 *parseOne(const char *data, size_t length) { return decodeCertificatePem(data, length); }

// Whatever a memory BIO holds, as text.
std::string bioContents(BIO *bio) {
    // The pointer refers to the BIO's own buffer, so the text must be copied before the BIO is
    // freed. Looking at the buffer does not consume it; privateKeyToPem relies on that to reach
    // the same bytes again.
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<size_t>(length));
}

std::string nameOneLine(const X509_NAME *name) {
    // With a null buffer OpenSSL allocates the text itself, and it must go back through
    // OPENSSL_free rather than free or delete.
    char *text = X509_NAME_oneline(name, nullptr, 0);
    if (text == nullptr) {
        return {};
    }
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// Keeps the entries in the order of the name and repeats duplicates, for example two OU entries. A
// value that cannot be converted to UTF-8 stays empty, but its element is still added.
std::vector<ConfigurationObjects::CertificateSubjectElement> nameElements(const X509_NAME *name) {
    std::vector<ConfigurationObjects::CertificateSubjectElement> elements;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        if (entry == nullptr) {
            continue;
        }
        ConfigurationObjects::CertificateSubjectElement element;
        const ASN1_OBJECT *object = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(object);
        if (nid != NID_undef && OBJ_nid2sn(nid) != nullptr) {
            element.name = OBJ_nid2sn(nid);
        } else {
            // A type OpenSSL has no short name for is shown as its dotted number; the final
            // argument 1 asks for the numeric form. Text beyond 127 characters is cut off.
            char dotted[128] = {0};
            OBJ_obj2txt(dotted, sizeof(dotted), object, 1);
            element.name = dotted;
        }
        unsigned char *utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length > 0 && utf8 != nullptr) {
            element.value.assign(reinterpret_cast<const char *>(utf8), static_cast<size_t>(length));
        }
        OPENSSL_free(utf8);
        elements.push_back(std::move(element));
    }
    return elements;
}

// Gives OpenSSL's printed form, such as "Jan  1 00:00:00 2030 GMT", or empty text for a null or
// malformed time.
std::string printTime(const ASN1_TIME *time) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1) {
        return {};
    }
    char line[256] = {0};
    if (BIO_gets(bio.get(), line, sizeof(line)) <= 0) {
        return {};
    }
    return line;
}

std::string serialText(X509 *certificate) {
    BIGNUM *number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    if (number == nullptr) {
        return {};
    }
    std::string text;
    // BN_bn2bin writes the magnitude, most significant byte first, without leading zeros: serial
    // 258 becomes the bytes 1 and 2. Serial 0 has no bytes at all, so its text is empty, as after
    // a failed conversion.
    const int length = BN_num_bytes(number);
    if (length > 0) {
        std::vector<unsigned char> bytes(static_cast<size_t>(length));
        BN_bn2bin(number, bytes.data());
        text = Utils::binaryToHexDump(bytes.data(), bytes.size(), ':');
    }
    BN_free(number);
    return text;
}

// SHA-1 over the DER encoding of the whole certificate, 20 bytes, hence independent of how the PEM
// text was wrapped.
std::string fingerprintText(X509 *certificate) {
    const EVP_MD *sha1 = EVP_get_digestbyname("sha1");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (sha1 == nullptr || X509_digest(certificate, sha1, digest, &length) != 1) {
        return {};
    }
    return Utils::binaryToHexDump(digest, length, ':');
}

std::string publicKeyPem(X509 *certificate) {
    // X509_get_pubkey hands out a new reference, so it is released below whether or not the
    // writing succeeds.
    EVP_PKEY *key = X509_get_pubkey(certificate);
    if (key == nullptr) {
        return {};
    }
    std::string text;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio != nullptr && PEM_write_bio_PUBKEY(bio.get(), key) == 1) {
        text = bioContents(bio.get());
    }
    EVP_PKEY_free(key);
    return text;
}

}  // namespace

// The list holds raw pointers, so clearing the container alone would leak the certificates. The
// list itself stays usable afterwards.
void clearCertificateList(CertificateList &list) {
    for (X509 *certificate : list) {
        freeX509(certificate);
    }
    list.clear();
}

void deleteCertificateList(CertificateList *list) {
    if (list != nullptr) {
        clearCertificateList(*list);
        delete list;
    }
}

CertificateListPtr loadCertificatesFromPem(const char *text) {
    ReferenceRead read;
    return loadCertificatesFromPem(text, read);
}

// Collects the certificates of a bundle in text order. Blocks that do not decode are skipped, and
// text between blocks is ignored. The result is null, never an empty list, when nothing was
// decoded.
CertificateListPtr loadCertificatesFromPem(const char *text, ReferenceRead &read) {
    // Reset first, so that null or empty text does not leave the outcome of an earlier call in
    // read.
    read = ReferenceRead();
    if (text == nullptr || *text == '\0') {
        return nullptr;
    }
    std::string resolved(text);
    read = resolveReference(resolved, false);
    CertificateListPtr list;
    size_t position = 0;
    while (position < resolved.size()) {
        const size_t begin = resolved.find(kBeginMarker, position);
        if (begin == std::string::npos) {
            break;
        }
        // Searching from begin ignores a stray end marker in front of the block. A block without
        // an end marker stops the scan, but certificates already collected are kept.
        const size_t end = resolved.find(kEndMarker, begin);
        if (end == std::string::npos) {
            break;
        }
        // An end marker at offset 1000 gives blockEnd 1025, so the block includes both markers and
        // the next search starts at 1026. If the text ends at 1025, that position is past the end
        // and the loop condition stops the scan.
        const size_t blockEnd = end + kEndMarkerLength;
        if (X509 *certificate = parseOne(resolved.data() + begin, blockEnd - begin); certificate != nullptr) {
            if (list == nullptr) {
                list.reset(new CertificateList());
            }
            list->push_back(certificate);
        }
        // The character after the end marker ends the block and is consumed.
        position = blockEnd + 1;
    }
    return list;
}

// Unlike the list loader, passes the whole resolved text to the decoder without cutting out
// blocks. The caller owns the result, which may be null.
X509 *loadCertificateFromPem(const char *text) {
    if (text == nullptr || *text == '\0') {
        return nullptr;
    }
    std::string resolved(text);
    resolveCertificateReference(resolved);
    return parseOne(resolved.data(), resolved.size());
}

// A null certificate counts as expired.
int32_t checkCertificateTimeValidity(X509 *certificate) {
    if (certificate == nullptr) {
        return kCertificateExpired;
    }
    time_t now = time(nullptr);
    // X509_cmp_time returns -1 for a time earlier than or equal to now, 1 for a later one and 0 on
    // error. A certificate is thus accepted from the very second of notBefore, but no longer in
    // the second of notAfter. An unreadable notBefore reports not yet valid, an unreadable
    // notAfter expired.
    if (X509_cmp_time(X509_get0_notBefore(certificate), &now) != -1) {
        return kCertificateNotYetValid;
    }
    return X509_cmp_time(X509_get0_notAfter(certificate), &now) == 1 ? kCertificateValid : kCertificateExpired;
}

bool getCertificateDescriptor(X509 *certificate, ConfigurationObjects::CertificateDescriptor &descriptor) {
    if (certificate == nullptr) {
        return false;
    }
    const X509_NAME *subject = X509_get_subject_name(certificate);
    const X509_NAME *issuer = X509_get_issuer_name(certificate);
    descriptor.subject = nameOneLine(subject);
    descriptor.subjectElements = nameElements(subject);
    descriptor.issuer = nameOneLine(issuer);
    descriptor.issuerElements = nameElements(issuer);
    // Asks whether the certificate could be its own issuer, by comparing names and key
    // identifiers; the signature is not verified.
    descriptor.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
    // The encoded version counts from zero: a v3 certificate stores 2 and is reported as 3.
    descriptor.version = static_cast<int32_t>(X509_get_version(certificate) + 1);
    descriptor.notBefore = printTime(X509_get0_notBefore(certificate));
    descriptor.notAfter = printTime(X509_get0_notAfter(certificate));
    descriptor.serial = serialText(certificate);
    descriptor.fingerprint = fingerprintText(certificate);
    descriptor.certificatePem = certificateToPem(certificate);
    descriptor.publicKeyPem = publicKeyPem(certificate);
    return true;
}

std::string describeCertificate(X509 *certificate) {
    if (certificate == nullptr) {
        return "null certificate";
    }
    ConfigurationObjects::CertificateDescriptor d;
    getCertificateDescriptor(certificate, d);
    std::string text;
    text += "subject..........: [" + d.subject + "]\n";
    text += "issuer...........: [" + d.issuer + "]\n";
    text += std::string("selfSigned.......: [") + (d.selfSigned ? "1" : "0") + "]\n";
    text += "version..........: [" + std::to_string(d.version) + "]\n";
    text += "notBefore........: [" + d.notBefore + "]\n";
    text += "notAfter.........: [" + d.notAfter + "]\n";
    text += "serial...........: [" + d.serial + "]\n";
    text += "fingerprint......: [" + d.fingerprint + "]";
    return text;
}

// On failure the error text is returned in place of the description.
std::string describeCertificatePem(const char *text) {
    X509 *certificate = nullptr;
    std::string errorText;
    if (!loadCertificateAndKey(text, nullptr, &certificate, nullptr, nullptr, errorText)) {
        return errorText;
    }
    std::string description = describeCertificate(certificate);
    freeX509(certificate);
    return description;
}

bool loadPkcs12(const ByteArray &blob, const char *password, X509 **certificate, EVP_PKEY **privateKey,
                std::string &errorText) {
    // Cleared before anything can fail, so the caller never sees stale pointers after a false
    // return.
    if (certificate != nullptr) *certificate = nullptr;
    if (privateKey != nullptr) *privateKey = nullptr;
    PKCS12 *pkcs12 = nullptr;
    // BIO_new_mem_buf takes an int length, so a larger blob is refused before the cast; it ends in
    // the same error as an empty or undecodable one.
    if (blob.length() > 0 && blob.length() <= static_cast<uint64_t>(INT_MAX)) {
        BioPtr bio(BIO_new_mem_buf(blob.data(), static_cast<int>(blob.length())));
        if (bio != nullptr) {
            pkcs12 = d2i_PKCS12_bio(bio.get(), nullptr);
        }
    }
    if (pkcs12 == nullptr) {
        errorText = "d2i_PKCS12_bio() failed";
        return false;
    }

    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    bool parsed = PKCS12_parse(pkcs12, password, &key, &cert, nullptr) == 1;
    // PKCS12_parse returns as cert the certificate that pairs with the private key, so a bundle
    // without a key leaves it null. The second pass collects the other certificates instead. If
    // there are none either, the function still succeeds with a null certificate.
    if (parsed && cert == nullptr) {
        STACK_OF(X509) *authorities = nullptr;
        parsed = PKCS12_parse(pkcs12, password, nullptr, nullptr, &authorities) == 1;
        if (parsed && authorities != nullptr) {
            // Popping takes the last certificate off the stack and with it the ownership, so the
            // call below frees just the rest: of three, the third is kept and two are freed.
            cert = sk_X509_pop(authorities);
        }
        sk_X509_pop_free(authorities, X509_free);
    }
    PKCS12_free(pkcs12);
    if (!parsed) {
        freeX509(cert);
        freeKey(key);
        errorText = "PKCS12_parse() failed";
        return false;
    }
    // Ownership passes to the caller for each output asked for; a result nobody asked for is freed
    // here.
    if (certificate != nullptr) {
        *certificate = cert;
    } else {
        freeX509(cert);
    }
    if (privateKey != nullptr) {
        *privateKey = key;
    } else {
        freeKey(key);
    }
    return true;
}

std::string certificateToPem(X509 *certificate) {
    if (certificate == nullptr) {
        return {};
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        return {};
    }
    return bioContents(bio.get());
}

// Writes the key unencrypted, since no cipher is given, so the returned text is as secret as the
// key.
std::string privateKeyToPem(EVP_PKEY *privateKey) {
    if (privateKey == nullptr) {
        return {};
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr ||
        PEM_write_bio_PrivateKey(bio.get(), privateKey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    std::string text = bioContents(bio.get());
    // The BIO's copy of the key is wiped before it is freed.
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length > 0 && data != nullptr) {
        OPENSSL_cleanse(data, static_cast<size_t>(length));
    }
    return text;
}

// Without a private key the certificate alone is installed and the call succeeds. A failure in a
// later step does not undo earlier ones, so the context may already hold the new certificate.
bool useCertificateAndKey(SSL_CTX *tlsContext, const char *certificateText, const char *privateKeyText,
                          std::string &errorText) {
    X509 *certificate = nullptr;
    EVP_PKEY *privateKey = nullptr;
    if (!loadCertificateAndKey(certificateText, privateKeyText, &certificate, nullptr, &privateKey, errorText)) {
        return false;
    }
    bool ok = true;
    if (tlsContext == nullptr || SSL_CTX_use_certificate(tlsContext, certificate) <= 0) {
        errorText = "SSL_CTX_use_certificate() failed";
        ok = false;
    }
    if (ok && privateKey != nullptr) {
        // Comes after the certificate because the check below compares the key with the
        // certificate currently set in the context.
        if (SSL_CTX_use_PrivateKey(tlsContext, privateKey) <= 0) {
            errorText = "SSL_CTX_use_PrivateKey() failed";
            ok = false;
        } else if (SSL_CTX_check_private_key(tlsContext) == 0) {
            errorText = "SSL_CTX_check_private_key() failed";
            ok = false;
        }
    }
    if (ok) {
        CertificateListPtr chain = loadCertificatesFromPem(certificateText);
        if (chain != nullptr) {
            // Entry 0 is skipped as the certificate already installed above; in a bundle of three,
            // entries 1 and 2 become the extra chain.
            for (size_t i = 1; i < chain->size() && ok; ++i) {
                X509 *link = (*chain)[i];
                // The context takes over one reference when the call succeeds, while the list
                // keeps its own. On failure the added reference is still ours and is dropped.
                X509_up_ref(link);
                if (SSL_CTX_add_extra_chain_cert(tlsContext, link) != 1) {
                    X509_free(link);
                    errorText = "SSL_CTX_add_extra_chain_cert() failed";
                    ok = false;
                }
            }
        }
    }
    // The context holds its own references to the certificate and key, so ours are released on
    // success and failure alike.
    freeX509(certificate);
    freeKey(privateKey);
    return ok;
}

}  // namespace Crypto
