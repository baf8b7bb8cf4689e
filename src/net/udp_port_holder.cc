/*
 * Names who holds a UDP port and keeps count of ports claimed within this process. A description
 * starts from the kernel's socket table, which gives an inode for each socket on the port; the
 * inode is then matched against the descriptor links under /proc to find a process. Descriptions
 * noted per descriptor add detail when the holder is this process. Notes and claims share one
 * mutex but are independent: a claim neither opens nor looks for a socket.
 */
#include "net/udp_port_holder.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace UdpPortHolder {
namespace {

// Never destroyed: connections of a host that exits without shutting the
// engine down still close their sockets while static objects go away.
std::mutex &registryMutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}

// Descriptor to description. The reference is handed out unlocked, so callers hold registryMutex
// for as long as they use it.
std::map<int, std::string> &registry() {
    static auto *sockets = new std::map<int, std::string>;
    return *sockets;
}

// Claims per port, under the same mutex. A count that reaches zero is erased, so an entry's
// presence alone means claimed.
std::map<uint16_t, int> &claims() {
    static auto *ports = new std::map<uint16_t, int>;
    return *ports;
}

struct BoundSocket {
    std::string localAddress;
    unsigned long inode = 0;
};

// The kernel writes addresses as hex words in host order: "0100007F:1388".
std::string readableAddress(const std::string &hex, bool v6) {
    const size_t colon = hex.find(':');
    if (colon == std::string::npos) return hex;
    const unsigned long port = std::strtoul(hex.c_str() + colon + 1, nullptr, 16);
    const std::string address = hex.substr(0, colon);
    if (!v6) {
        const unsigned long word = std::strtoul(address.c_str(), nullptr, 16);
        char text[32];
        std::snprintf(text, sizeof(text), "%lu.%lu.%lu.%lu:%lu", word & 0xff, (word >> 8) & 0xff, (word >> 16) & 0xff,
                      (word >> 24) & 0xff, port);
        return text;
    }
    // An IPv6 address keeps the kernel's hex digits; only its port is turned into decimal.
    return "[" + address + "]:" + std::to_string(port);
}

std::vector<BoundSocket> boundSockets(int family, uint16_t port) {
    std::vector<BoundSocket> found;
    const bool v6 = family == AF_INET6;
    std::ifstream table(v6 ? "/proc/net/udp6" : "/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth column, so the nine before it are read only to reach it. A line
        // that ends early is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        found.push_back({readableAddress(local, v6), inode});
    }
    return found;
}

// The descriptor under /proc/<pid>/fd that is this socket inode, or -1.
int descriptorOf(const std::string &processDirectory, unsigned long inode) {
    const std::string directory = processDirectory + "/fd";
    DIR *entries = opendir(directory.c_str());
    if (entries == nullptr) return -1;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    int descriptor = -1;
    char target[64];
    while (dirent *entry = readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = directory + "/" + entry->d_name;
        // readlink writes no terminator; asking for one byte less than the buffer leaves room for
        // it.
        const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (wanted == target) {
            descriptor = std::atoi(entry->d_name);
            break;
        }
    }
    closedir(entries);
    return descriptor;
}

std::string ownerOf(unsigned long inode) {
    // This process is tried first because only its descriptors can have a note in the registry.
    const int own = descriptorOf("/proc/self", inode);
    if (own >= 0) {
        // Locked only after the walk through /proc, so socket bookkeeping does not wait for it.
        // The mutex is not recursive: callers must not hold it.
        std::lock_guard<std::mutex> lock(registryMutex());
        auto known = registry().find(own);
        return "this process, descriptor " + std::to_string(own) +
               (known != registry().end() ? " (" + known->second + ")" : std::string());
    }
    DIR *processes = opendir("/proc");
    if (processes == nullptr) return "unknown owner";
    std::string owner = "unknown owner";
    while (dirent *entry = readdir(processes)) {
        const char *name = entry->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        const std::string directory = std::string("/proc/") + name;
        // A process whose fd directory cannot be opened also answers -1 and is passed over. The
        // first match ends the search, even if several processes share the socket.
        const int descriptor = descriptorOf(directory, inode);
        if (descriptor < 0) continue;
        std::string command;
        std::ifstream comm(directory + "/comm");
        std::getline(comm, command);
        owner = "process " + std::string(name) + " (" + command + "), descriptor " + std::to_string(descriptor);
        break;
    }
    closedir(processes);
    return owner;
}

}  // namespace

void noteSocket(int socket, const std::string &description) {
    if (socket < 0) return;
    std::lock_guard<std::mutex> lock(registryMutex());
    // Overwrites an older note, since the system reuses descriptor numbers.
    registry()[socket] = description;
}

void forgetSocket(int socket) {
    if (socket < 0) return;
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(socket);
}

void claimPort(uint16_t port) {
    if (port == 0) return;
    std::lock_guard<std::mutex> lock(registryMutex());
    claims()[port] += 1;
}

void unclaimPort(uint16_t port) {
    if (port == 0) return;
    std::lock_guard<std::mutex> lock(registryMutex());
    auto found = claims().find(port);
    if (found == claims().end()) return;
    // After two claims, one unclaim leaves the count at 1 and the port still claimed.
    if (--found->second <= 0) claims().erase(found);
}

bool isClaimed(uint16_t port) {
    std::lock_guard<std::mutex> lock(registryMutex());
    return claims().count(port) != 0;
}

std::string describe(int family, uint16_t port) {
    const std::vector<BoundSocket> sockets = boundSockets(family, port);
    // Also the answer when the table could not be opened, as no lines are read then.
    if (sockets.empty()) return "no socket found";
    std::string text;
    for (const BoundSocket &socket : sockets) {
        if (!text.empty()) text += "; ";
        text += socket.localAddress + " held by " + ownerOf(socket.inode);
    }
    return text;
}

}  // namespace UdpPortHolder
