/*
 * Holds the settings and default answers shared by datagram transports; nothing here opens a
 * socket or sends. Setters store values for a derived transport to read, with text copied into
 * strings and null becoming empty. Destinations are one main address plus an ordered list of
 * further ones, and hasTxAddress() searches both.
 */
#include "net/i_datagram_socket_connection.h"

#include <cstdio>

IDatagramSocketConnection::IDatagramSocketConnection(const char *name, int32_t referencedBufferMode,
                                                     IPacketReceiver *receiver, uint64_t contextTag)
    : name_(name != nullptr && name[0] != '\0' ? name : "?"),
      referencedBufferMode_(referencedBufferMode),
      receiver_(receiver),
      contextTag_(contextTag) {
    setObjectName("dgs.");
}

IDatagramSocketConnection::~IDatagramSocketConnection() = default;

// Joins prefix and name into a fixed 256-byte array; snprintf cuts a longer result to 255
// characters and still ends it with a null. With a null or empty name, the constructor's call
// yields "dgs.?".
void IDatagramSocketConnection::setObjectName(const char *prefix) {
    snprintf(objectName_, sizeof(objectName_), "%s%s", prefix, name_.c_str());
}

static std::string textOf(const char *text) { return text != nullptr ? text : ""; }

void IDatagramSocketConnection::setInterfaceName(const char *text) { interfaceName_ = textOf(text); }
void IDatagramSocketConnection::setRxAddress(const char *text) { rxAddress_ = textOf(text); }
void IDatagramSocketConnection::setRxPort(int32_t port) { rxPort_ = port; }
void IDatagramSocketConnection::setTxAddress(const char *text) { txAddress_ = textOf(text); }
void IDatagramSocketConnection::setTxPort(int32_t port) { txPort_ = port; }
void IDatagramSocketConnection::setTxPriority(int32_t priority) { txPriority_ = priority; }
void IDatagramSocketConnection::setTtl(int32_t ttl) { ttl_ = ttl; }
void IDatagramSocketConnection::setMulticastRejoinSecs(int32_t secs) { multicastRejoinSecs_ = secs; }
void IDatagramSocketConnection::setTxPayloadOffset(uint64_t offset) { txPayloadOffset_ = offset; }
// Zero and negative values both mean unset: -5 is stored as 0, so readers need not handle
// negatives. The next two setters clamp alike.
void IDatagramSocketConnection::setReceiveBufferBytes(int32_t bytes) { receiveBufferBytes_ = bytes > 0 ? bytes : 0; }
void IDatagramSocketConnection::setMaxReceiveWaitMs(int32_t ms) { maxReceiveWaitMs_ = ms > 0 ? ms : 0; }
void IDatagramSocketConnection::setReceiveBufferLeastDatagrams(int32_t datagrams) {
    receiveBufferLeastDatagrams_ = datagrams > 0 ? datagrams : 0;
}
void IDatagramSocketConnection::setNumericAttribute(uint16_t value) { numericAttribute_ = value; }
uint16_t IDatagramSocketConnection::getNumericAttribute() { return numericAttribute_; }
void IDatagramSocketConnection::setTextAttribute(const char *text) { textAttribute_ = textOf(text); }
std::string IDatagramSocketConnection::getTextAttribute() { return textAttribute_; }

int32_t IDatagramSocketConnection::readOnce(IDatagramReadHandler *, int32_t) { return -1; }

// These two flags are atomic, unlike the other settings, so they may be flipped while another
// thread reads them.
void IDatagramSocketConnection::setTxEnabled(bool enabled) { txEnabled_ = enabled; }
void IDatagramSocketConnection::setRxEnabled(bool enabled) { rxEnabled_ = enabled; }

// With nothing set, the result is ":-1/:-1".
std::string IDatagramSocketConnection::describe() {
    return rxAddress_ + ":" + std::to_string(rxPort_) + "/" + txAddress_ + ":" + std::to_string(txPort_);
}

int IDatagramSocketConnection::rxSocket() { return -1; }
int IDatagramSocketConnection::txSocket() { return -1; }

void IDatagramSocketConnection::addAdditionalTxAddress(const char *address, int32_t port) {
    // The entry's resolved socket address stays zeroed with length 0. Duplicates are kept, each as
    // its own entry.
    AdditionalTxAddress entry;
    entry.address = textOf(address);
    entry.port = port;
    additionalTxAddresses_.push_back(entry);
}

void IDatagramSocketConnection::getAdditionalTxAddresses(std::vector<std::pair<std::string, int32_t>> &out) {
    out.clear();
    for (const AdditionalTxAddress &entry : additionalTxAddresses_) {
        out.emplace_back(entry.address, entry.port);
    }
}

bool IDatagramSocketConnection::hasTxAddress(const char *text) {
    // Must come first: comparing a std::string with a null pointer is undefined, and an empty text
    // would match an unset txAddress_.
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    if (txAddress_ == text) {
        return true;
    }
    for (const AdditionalTxAddress &entry : additionalTxAddresses_) {
        if (entry.address == text) {
            return true;
        }
    }
    return false;
}
