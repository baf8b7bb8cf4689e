// Ninja reads the depfile the compiler writes, keeps what it lists in its
// deps log with every ".." taken out by the letter (as if no folder were a
// link) and a name cut at a ";", and deletes the file. The check needs the
// names as the compiler opened them: run as the compiler launcher of each
// judged target, this program runs the compile and keeps a copy of its
// depfile beside it (<depfile>.kept).
#pragma once

namespace layers {

// Runs the command <argv> (the compiler, or its own launcher, and its
// arguments) and, when it succeeds, copies the file named after its -MF to
// that name with ".kept" added; returns the exit code to give.
int keepRecord(char **argv);

}  // namespace layers
