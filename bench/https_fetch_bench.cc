// A request over TLS as the status upload and the interrogation of a
// discovered device make it: a new retriever for each request, the same
// settings each time, to a server on 127.0.0.1 (the tests' stand-in, in this
// process, on a thread of its own). Measured on the requesting thread: its
// CPU per request (the benchmark's CPU time) and the PEM texts it decodes.
//
// Arg 0: a client identity and a CA list, the server asking for the
// identity. Arg 1: no CA list, so the system's roots are trusted: the
// system's CA bundle and the test CA, named as the trusted root locations.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/tls.h"
#include "http/url_retriever.h"
#include "shared/crypto_keys.h"
#include "shared/crypto_setup.h"
#include "support/http_stand_in.h"
#include "support/test_certificates.h"

namespace {

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

void httpsFetch(benchmark::State &state) {
    const bool systemRoots = state.range(0) == 1;
    const StandInCertificates issued = StandInCertificates::make();
    CertificateOptions clientOptions;
    clientOptions.subject = {{"CN", "bench client"}};
    const TestCertificate client = TestCertificate::signedBy(issued.ca, clientOptions);
    HttpStandIn server(0, HttpStandIn::TlsSetup{&issued.leaf, {}, !systemRoots});
    if (!server.ok()) {
        state.SkipWithError("the stand-in server did not start");
        return;
    }
    HttpStandInReply reply;
    reply.body = "{}";
    server.setReply(reply);

    ScopedTempDir directory;
    std::vector<std::string> roots;
    ConfigurationObjects::Tls tls;
    if (systemRoots) {
        std::ifstream bundle(kSystemBundle);
        std::stringstream text;
        text << bundle.rdbuf();
        if (!writeTextFile(directory.file("roots.pem"), text.str() + issued.ca.certificatePem())) {
            state.SkipWithError("cannot write the roots file");
            return;
        }
        roots.push_back(directory.file("roots.pem"));
        Crypto::setTrustedRootCertificateLocations(&roots);
        Crypto::setOsTrustStoreEnabled(false);  // drops the roots cached before
        Crypto::setOsTrustStoreEnabled(true);
    } else {
        tls.caCertificates = {issued.ca.certificatePem()};
    }
    auto fetch = [&] {
        UrlRetriever retriever;
        retriever.setTlsConfiguration(&tls);
        if (!systemRoots) retriever.setClientCertificate(client.certificatePem(), client.privateKeyPem());
        retriever.setPath(server.url("/status"));
        return retriever.fetchSync() && retriever.httpStatus() == 200u;
    };
    if (!fetch()) {
        state.SkipWithError("the first request failed");
        return;
    }
    const uint64_t decodesBefore = Crypto::pemDecodeCount();
    for (auto _ : state) {
        if (!fetch()) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.counters["pemDecodes/request"] =
        static_cast<double>(Crypto::pemDecodeCount() - decodesBefore) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (systemRoots) {
        Crypto::setTrustedRootCertificateLocations(nullptr);
        Crypto::setOsTrustStoreEnabled(false);
        Crypto::setOsTrustStoreEnabled(true);
    }
}
BENCHMARK(httpsFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
