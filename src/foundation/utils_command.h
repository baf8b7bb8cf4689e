#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ILogger;

namespace Utils {

// What a command may write before the rest is read and dropped.
constexpr size_t kMaxCommandOutputBytes = 16u * 1024u * 1024u;

// Runs commandLine through the system shell on the calling thread and returns
// what it wrote to standard output and standard error, in the order written
// (each read is cut at its first zero byte). Callers shell-quote whatever they
// substitute into the line.
//
// Returns the empty text when the command cannot be started (the shell's exit
// codes 127 "not found" and 126 "not executable" count as that) or does not end
// within timeoutMs; a command that times out is killed with its whole process
// group. Errors are logged under tag through logger (or the process logger when
// null). exitStatus, when given, receives the exit code, 128 + the signal that
// ended the command, or -1 when the shell itself could not be started or the
// command timed out. shownCommandLine, when given, stands for the command in
// those lines: the line as the operator wrote it, before any secret from the
// environment was expanded into it.
std::string runCommand(ILogger *logger, const char *tag, const char *commandLine, uint64_t timeoutMs,
                       int32_t *exitStatus = nullptr, const char *shownCommandLine = nullptr);

// The text as one POSIX shell word: in single quotes, each embedded ' closed,
// escaped and reopened, so that the shell takes it literally.
std::string shellQuote(const std::string &text);

}  // namespace Utils
