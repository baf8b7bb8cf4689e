// The compiler launcher of each judged target: it runs the compile so that
// the compiler's record holds every file it opened, and keeps that record
// where the generator would lose it.
// - Ninja reads the depfile, keeps what it lists in its deps log with every
//   ".." taken out by the letter (as if no folder were a link) and a name cut
//   at a ";", and deletes the file. Under the Ninja generators this program
//   is the launcher and keeps a copy beside it (<depfile>.kept), which the
//   check reads.
// - GCC lists a precompiled header's files in the depfile only when asked
//   with -fpch-deps (Clang always does). The launcher adds the flag to each
//   compile it runs, whichever way the object comes by a precompiled header
//   (its target's own, one reused, one a linked library gives), and only on
//   the command it runs: the compile database CMake writes holds the command
//   without the launcher, and the clang tools that read it refuse the flag.
//   (Under Make, which keeps the depfile itself, the launcher is the script
//   pch_deps.sh beside this file, which only adds the flag.)
#pragma once

namespace layers {

struct LaunchOptions {
    bool pchDeps = false;     // add -fpch-deps (the compiler is GCC)
    bool keepRecord = false;  // keep <depfile>.kept
};

// Runs the command <argv> (the compiler, or its own launcher, and its
// arguments) as <options> say; returns the exit code to give.
int launchCompile(const LaunchOptions &options, char **argv);

}  // namespace layers
