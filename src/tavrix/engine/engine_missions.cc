// The Engine's mission request: chooses the identity that signs the mission
// and runs the generator.

#include <string>

#include "shared/cert_store.h"
#include "shared/mission_generator.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_log.h"

// Returns the generator's text, or an empty string when no complete certificate and key pair was
// found. A named store file excludes the policy's pair: if the store fails to load or lacks either
// half, the request fails rather than signing with another identity.
std::string Engine::generateMission(const std::string &passphrase, int32_t count, const std::string &relayHost,
                                    const std::string &missionName, const std::string &storeFile,
                                    const std::string &storePassword, const std::string &certificateId) {
    std::string certificatePem;
    std::string privateKeyPem;
    if (!storeFile.empty()) {
        CertStore store;
        if (store.load(storeFile.c_str(), storePassword.c_str())) {
            std::string id = certificateId;
            // Only an empty id is looked up by this tag; an id given by the caller is used as it
            // stands.
            if (id.empty()) store.findIdByTag("-enginedefault", id);
            if (id.empty() || !store.getCertificatePem(id, certificatePem) ||
                !store.getPrivateKeyPem(id, privateKeyPem)) {
                // The certificate may already be filled in when the key lookup fails, so both are
                // emptied together.
                certificatePem.clear();
                privateKeyPem.clear();
            }
        }
    } else {
        certificatePem = policy_.security.certificate.certificate;
        privateKeyPem = policy_.security.certificate.key;
    }
    if (certificatePem.empty() || privateKeyPem.empty()) {
        EngineLog::error("no certificate and/or key available for mission generation");
        return "";
    }
    MissionGenerator generator;
    return generator.generate(passphrase.c_str(), count, relayHost.c_str(), missionName.c_str(),
                              certificatePem.c_str(), privateKeyPem.c_str());
}
