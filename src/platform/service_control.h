#pragma once

// Running the daemon as a system service under systemd: installing and
// removing its unit file and running the service body. The unit directory,
// the systemd runtime check and the systemctl runner are settings, so that
// tests never touch the machine's own systemd.

#include <functional>
#include <string>
#include <vector>

class ServiceControl {
public:
    // Runs "systemctl" with these arguments and returns 0 on success, the
    // exit status (> 0, 128 + signal) on failure, or -errno when it could not
    // be started.
    using SystemctlRunner = std::function<int(const std::vector<std::string> &arguments)>;
    // Receives one line for each step that failed, naming the step and the
    // system's reason.
    using ErrorLog = std::function<void(const std::string &line)>;

    struct Settings {
        std::string unitDirectory = "/etc/systemd/system";
        // Present only while systemd is the running service manager; without
        // it the unit file is written or deleted and systemctl is not called.
        std::string systemdRuntimeDirectory = "/run/systemd/system";
        SystemctlRunner systemctl;    // null: the system's systemctl
        std::string executablePath;   // empty: the running executable
        ErrorLog errorLog;            // null: failures are only returned
    };

    ServiceControl();
    explicit ServiceControl(Settings settings);

    // Writes "<name>.service" (a temporary file renamed into place) and,
    // under a running systemd, reloads the units and enables the service for
    // multi-user start. An existing unit file is not replaced: false.
    bool install(const std::string &name, const std::string &displayName, const std::string &description,
                 int restartDelaySeconds);
    // Disables the service, deletes its unit file and reloads the units. A
    // missing unit file: false. A running service is not stopped.
    bool remove(const std::string &name);
    // There is no dispatcher to hand over to: runs the service body on the
    // calling thread and returns true when it returns. systemd stops the
    // service with SIGTERM, which the caller routes to its own stop.
    bool run(const std::function<void()> &runCallback);
    // True inside run when systemd started this process.
    bool isService() const { return isService_; }

    // The unit file text install writes; empty when the executable path
    // cannot stand in a unit file.
    static std::string unitText(const std::string &executablePath, const std::string &displayName,
                                const std::string &description, int restartDelaySeconds);
    static int runSystemctl(const std::vector<std::string> &arguments);

private:
    std::string unitPath(const std::string &name) const;
    bool systemdRunning() const;
    bool systemctl(const std::vector<std::string> &arguments);
    void fail(const std::string &step, const std::string &reason);

    Settings settings_;
    bool isService_ = false;
};
