#include "platform/service_control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/path_resolver.h"
#include "platform/replacing_file.h"

extern char **environ;

namespace {

std::string errnoText(int errorNumber) {
    char buffer[128];
    return strerror_r(errorNumber, buffer, sizeof(buffer));
}

std::string statusText(int status) {
    return status < 0 ? errnoText(-status) : "exit status " + std::to_string(status);
}

// systemd expands "%" specifiers in most values.
std::string escapeSpecifiers(const std::string &text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '%') out.push_back('%');
    }
    return out;
}

// The command word of ExecStart=: quoted when it holds blanks, quotes or
// backslashes. Empty when the path cannot be written safely: control
// characters would break the file, and "$" may be taken for a variable.
std::string execStartWord(const std::string &path) {
    bool quote = false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '$') return std::string();
        if (c == ' ' || c == '"' || c == '\'' || c == '\\') quote = true;
    }
    const std::string escaped = escapeSpecifiers(path);
    if (!quote) return escaped;
    std::string out = "\"";
    for (char c : escaped) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// One line of text for a comment or a value: line breaks would start a new
// setting.
std::string oneLine(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

}  // namespace

ServiceControl::ServiceControl() : ServiceControl(Settings{}) {}

ServiceControl::ServiceControl(Settings settings) : settings_(std::move(settings)) {
    if (!settings_.systemctl) settings_.systemctl = runSystemctl;
}

std::string ServiceControl::unitText(const std::string &executablePath, const std::string &displayName,
                                     const std::string &description, int restartDelaySeconds) {
    const std::string exec = execStartWord(executablePath);
    if (exec.empty()) return std::string();
    std::string text;
    text += "# " + oneLine(description) + "\n";
    text += "[Unit]\n";
    text += "Description=" + escapeSpecifiers(oneLine(displayName)) + "\n";
    text += "\n[Service]\n";
    text += "Type=simple\n";
    // No arguments: the service reads the default configuration path.
    text += "ExecStart=" + exec + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=" + std::to_string(restartDelaySeconds) + "\n";
    // The instance guard keeps its lock files in this root-only folder
    // ($RUNTIME_DIRECTORY); kept across stops so that a lock another instance
    // holds there is never removed under it.
    text += "RuntimeDirectory=tavrix\n";
    text += "RuntimeDirectoryMode=0700\n";
    text += "RuntimeDirectoryPreserve=yes\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

bool ServiceControl::install(const std::string &name, const std::string &displayName,
                             const std::string &description, int restartDelaySeconds) {
    std::string executable = settings_.executablePath;
    if (executable.empty()) {
        char buffer[4096];
        const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        if (length <= 0) {
            fail("resolve executable path", errnoText(errno));
            return false;
        }
        executable.assign(buffer, static_cast<size_t>(length));
    }
    const std::string text = unitText(executable, displayName, description, restartDelaySeconds);
    if (text.empty()) {
        fail("write executable path '" + executable + "' into the unit", errnoText(EINVAL));
        return false;
    }

    const std::string path = unitPath(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        fail("create unit '" + path + "'", errnoText(EEXIST));
        return false;
    }
    if (errno != ENOENT) {
        fail("create unit '" + path + "'", errnoText(errno));
        return false;
    }

    // Written beside the unit and renamed to its name, so that systemd never
    // reads half a file; its bytes on the disk before the rename, so that a
    // crash never leaves a unit half written.
    const std::string unitName = name + ".service";
    const std::string namedTemporary = settings_.unitDirectory + "/." + unitName + ".<random>.tmp";
    std::string refused;
    const int folder = platformOpenFolder(settings_.unitDirectory.c_str(), &refused);
    if (folder < 0) {
        fail("create temporary unit '" + namedTemporary + "'", refused);
        return false;
    }
    bool installed = false;
    {
        ReplacingFile file(folder, settings_.unitDirectory, unitName, "." + unitName, 0644);
        const std::string temporary = settings_.unitDirectory + "/" + file.temporaryName();
        if (!file.ok()) {
            fail("create temporary unit '" + namedTemporary + "'", errnoText(file.error()));
        } else if (::fchmod(file.fd(), 0644) != 0 || !file.write(text.data(), text.size())) {
            // Readable by all whatever the umask, as systemd's units are.
            fail("write temporary unit '" + temporary + "'", errnoText(file.error() != 0 ? file.error() : errno));
        } else if (!file.commit(ReplaceDurability::contentBeforeName, ExistingFile::keep)) {
            // No-replace keeps a unit that appeared meanwhile; file systems
            // without it fall back to the check above.
            fail("rename '" + temporary + "' to unit '" + path + "'", errnoText(file.error()));
        } else {
            installed = true;
        }
    }
    ::close(folder);
    if (!installed) return false;

    if (!systemdRunning()) return true;
    return systemctl({"daemon-reload"}) && systemctl({"enable", name + ".service"});
}

bool ServiceControl::remove(const std::string &name) {
    const std::string path = unitPath(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        fail("find unit '" + path + "'", errnoText(errno));
        return false;
    }
    const bool systemd = systemdRunning();
    if (systemd && !systemctl({"disable", name + ".service"})) return false;
    if (::unlink(path.c_str()) != 0) {
        fail("delete unit '" + path + "'", errnoText(errno));
        return false;
    }
    return !systemd || systemctl({"daemon-reload"});
}

bool ServiceControl::run(const std::function<void()> &runCallback) {
    // systemd gives every process it starts for a unit an invocation id.
    const char *invocation = std::getenv("INVOCATION_ID");
    isService_ = invocation != nullptr && invocation[0] != '\0';
    if (runCallback) runCallback();
    return true;
}

std::string ServiceControl::unitPath(const std::string &name) const {
    return settings_.unitDirectory + "/" + name + ".service";
}

bool ServiceControl::systemdRunning() const {
    struct stat info {};
    return ::stat(settings_.systemdRuntimeDirectory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ServiceControl::systemctl(const std::vector<std::string> &arguments) {
    const int status = settings_.systemctl(arguments);
    if (status == 0) return true;
    std::string step = "systemctl";
    for (const std::string &argument : arguments) step += " " + argument;
    fail(step, statusText(status));
    return false;
}

void ServiceControl::fail(const std::string &step, const std::string &reason) {
    if (settings_.errorLog) settings_.errorLog(step + " failed (" + reason + ")");
}

int ServiceControl::runSystemctl(const std::vector<std::string> &arguments) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) return -spawned;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -errno;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -ECHILD;
}
