/*
 * Runs the compile in a child process, waits for it, and on success copies the depfile its
 * arguments name. The copy of an earlier compile goes before the fork, so a compile that fails
 * leaves none behind. The caller gets the compiler's own exit code or its death by signal, and 1
 * when the launcher's own work fails.
 */
#include "compile_launcher.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace layers {

namespace {

// The depfile a command names (-MF <file> or -MF<file>), or "".
std::string depfileOf(char **argv) {
    for (char **arg = argv; *arg != nullptr; ++arg) {
        if (std::strcmp(*arg, "-MF") == 0 && arg[1] != nullptr) {
            return arg[1];
        }
        // The joined form: "-MFout/a.d" gives "out/a.d".
        if (std::strncmp(*arg, "-MF", 3) == 0 && (*arg)[3] != '\0') {
            return *arg + 3;
        }
    }
    return "";
}

bool copyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        return false;
    }
    // Written under another name and renamed once complete, so that <to> never shows half a copy.
    std::string partial = to + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        // Inserting no characters sets the stream's failbit, so an empty <from> counts as a failed
        // copy.
        out << in.rdbuf();
        if (!out.flush()) {
            return false;
        }
    }
    return std::rename(partial.c_str(), to.c_str()) == 0;
}

}  // namespace

int launchCompile(const LaunchOptions &options, char **argv) {
    if (argv[0] == nullptr) {
        std::cerr << "usage: tavrix_layer_tool compile [--pch-deps] [--keep-record] <compiler> <arguments>...\n";
        return 2;
    }
    std::vector<char *> command;
    for (char **arg = argv; *arg != nullptr; ++arg) {
        command.push_back(*arg);
    }
    // Last, so that it follows whatever launcher runs before the compiler.
    static char pchDeps[] = "-fpch-deps";
    if (options.pchDeps) {
        command.push_back(pchDeps);
    }
    // execvp finds the end of the arguments by this null.
    command.push_back(nullptr);
    std::string depfile = options.keepRecord ? depfileOf(argv) : "";
    std::string kept = depfile + ".kept";
    if (!depfile.empty()) {
        // No copy of an earlier compile may stand for this one.
        unlink(kept.c_str());
    }
    pid_t child = fork();
    if (child < 0) {
        perror("tavrix_layer_tool: fork");
        return 1;
    }
    if (child == 0) {
        execvp(command[0], command.data());
        std::cerr << "tavrix_layer_tool: cannot run " << command[0] << ": " << std::strerror(errno) << "\n";
        // Not exit(), which would run the parent's exit handlers and flush its copied stdio
        // buffers in the child.
        _exit(127);
    }
    int status = 0;
    // A signal caught by the launcher can interrupt the wait while the compiler still runs.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("tavrix_layer_tool: waitpid");
            return 1;
        }
    }
    if (WIFSIGNALED(status)) {
        // Ends as the compiler ended, so that the build tool says so.
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        // Reached only if the raised signal did not end the process; signal 11 gives 139.
        return 128 + WTERMSIG(status);
    }
    int code = WEXITSTATUS(status);
    if (code == 0 && !depfile.empty() && !copyFile(depfile, kept)) {
        std::cerr << "tavrix_layer_tool: cannot keep a copy of " << depfile << " as " << kept << "\n";
        return 1;
    }
    return code;
}

}  // namespace layers
