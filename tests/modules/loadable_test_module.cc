// A module for the loadable-module tests, built three ways:
// TEST_MODULE_RESULT set: exports the entry point, which logs through the
// host and returns that value; without it the entry point is missing.

#include <cstring>
#include <string>

#include "tavrix/codecs/loadable_module_abi.h"

#ifdef TEST_MODULE_RESULT

extern "C" __attribute__((visibility("default"))) int64_t TavrixLM_XVT(TavrixLmHostServices *host,
                                                                        unsigned char *table,
                                                                        uint32_t tableCapacity) {
    if (host == nullptr || host->size != sizeof(TavrixLmHostServices) || host->log == nullptr) {
        return 2;
    }
    host->log(3, "testModule", "info from module %d", 3);
    host->log(7, "testModule", "error from module %d", 7);
    host->log(4, "testModule", "debug from module");
    const std::string longText(40000, 'x');
    host->log(3, "testModule", "%s", longText.c_str());
    // The table: the capacity the module was given, then a marker.
    if (table != nullptr && tableCapacity >= 8) {
        memcpy(table, &tableCapacity, sizeof(tableCapacity));
        memcpy(table + 4, "TBL", 4);
    }
    return TEST_MODULE_RESULT;
}

#else

extern "C" __attribute__((visibility("default"))) int64_t TavrixLM_Other() { return 0; }

#endif
