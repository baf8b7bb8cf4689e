#pragma once

// The product's version text, "major.minor.build", as the daemon's
// --version, tavrixGetVersion and the status reports give it. The build sets
// it from project(VERSION) in the top CMakeLists.txt, which also names the
// versioned libtavrix.so and the Version of tavrix.pc, so that none of them
// can drift from the others.
const char *productVersion();
