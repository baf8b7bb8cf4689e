#!/bin/sh
# The compiler launcher of a judged target under Make with GCC: runs the
# command it is given (the target's own launcher, or the compiler, and its
# arguments) with -fpch-deps added, so that the depfile Make keeps lists the
# files of whatever precompiled header the object uses (see
# compile_launcher.h). A script, not the tool: Make builds a single object
# (make <source>.o) without building the targets its target depends on.
exec "$@" -fpch-deps
