#include "foundation/product_version.h"

// Only this file is compiled with the version (see src/foundation's entry in
// the top CMakeLists.txt), so a new version rebuilds one file.
#ifndef TAVRIX_PRODUCT_VERSION
#error "TAVRIX_PRODUCT_VERSION is set by the build from project(VERSION)"
#endif

const char *productVersion() { return TAVRIX_PRODUCT_VERSION; }
