/*
 * Lists the JSON keys of one relay server and what each gives when it is absent. The table is the
 * record's whole JSON binding, so a member left out of it is not read from the configuration.
 */
#include "config/zuvanpoint.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// The two zero time-outs mean "take the cluster's value": with the cluster's own defaults such a
// server gets 5 seconds to connect and 10000 ms for a transaction. A positive default here would
// hide the cluster's settings.
TAVRIX_RECORD_TABLE(Zuvanpoint) {
    return {
        // A "host" that is not an object gives an empty address and port 0.
        field("host", &Zuvanpoint::host).required(),
        field("certificate", &Zuvanpoint::certificate),
        field("certificateKey", &Zuvanpoint::certificateKey),
        field("verifyPeer", &Zuvanpoint::verifyPeer).orDefault(true),
        field("allowSelfSignedCertificate", &Zuvanpoint::allowSelfSignedCertificate).orDefault(false),
        field("caCertificates", &Zuvanpoint::caCertificates),
        field("transactionTimeoutMs", &Zuvanpoint::transactionTimeoutMs).orDefault(0),
        field("disableMessageSigning", &Zuvanpoint::disableMessageSigning)
            .orDefault(false)
            .warnedWhenSet("the relay link signs none of its messages, whatever this says"),
        field("connectionTimeoutSecs", &Zuvanpoint::connectionTimeoutSecs).orDefault(0),
        field("tcpTxOptions", &Zuvanpoint::tcpTxOptions),
        field("sni", &Zuvanpoint::sni),
        field("protocol", &Zuvanpoint::protocol).orDefault(Zuvanpoint::zppTls),
        field("path", &Zuvanpoint::path),
        field("additionalProtocols", &Zuvanpoint::additionalProtocols),
    };
}

} // namespace ConfigurationObjects
