/*
 * Runs the server as a forked child: the constructor writes the PEM files, picks a port, starts
 * the tool and waits for it to accept connections. The child's output file is all that is read
 * back, so readiness and waitForOutput both come down to searching its text. The destructor ends
 * the child and reaps it.
 */
#include "support/openssl_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_sockets.h"

namespace {

// Closes the socket before giving its port, because the server must bind that port itself; nothing
// holds it in between. Gives 0 when the socket or its address cannot be had.
uint16_t freeLoopbackPort() {
    const int fd = openLoopbackSocket(AF_INET, SOCK_STREAM);
    sockaddr_storage address{};
    const bool known = fd >= 0 && localAddressOf(fd, address);
    if (fd >= 0) close(fd);
    return known ? ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port) : 0;
}

}  // namespace

OpenSslServer::OpenSslServer(const TestCertificate &identity, const std::vector<std::string> &extraArgs) {
    const std::string certificate = dir_.file("server.pem");
    const std::string key = dir_.file("server.key");
    const std::string log = dir_.file("output.txt");
    writeTextFile(certificate, identity.certificatePem());
    writeTextFile(key, identity.privateKeyPem());
    // A port taken by another process in between shows as a server that
    // never becomes ready; one more try covers that.
    for (int attempt = 0; attempt < 2 && !ready_; ++attempt) {
        port_ = freeLoopbackPort();
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                         "-cert",   certificate, "-key",   key};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        int pipeFds[2];
        // Close-on-exec keeps the write end out of the server, which would otherwise hold its own
        // input open; the dup2 copy on descriptor 0 does not carry the flag.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[0], 0);
            // Truncation drops the text of a failed first attempt, so the search sees this child's
            // output alone.
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> argv;
            for (std::string &arg : args) argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(pipeFds[0]);
        input_ = pipeFds[1];
        ready_ = waitForOutput("ACCEPT", std::chrono::seconds(10));
        if (!ready_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // Reset, like input_ below, so that the destructor neither signals a reaped pid nor
            // closes the pipe twice.
            pid_ = -1;
            close(input_);
            input_ = -1;
        }
    }
}

OpenSslServer::~OpenSslServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
}

std::string OpenSslServer::output() const {
    std::ifstream file(dir_.file("output.txt"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool OpenSslServer::waitForOutput(const std::string &text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches before it reads the clock, so even a zero limit looks once.
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
