// tavrix_layer_tool: the layer check's reading of the compiler's record and
// its judging (cmake/TavrixLayerCheck.cmake runs it).
//   tavrix_layer_tool judge <settings file>
//       judges one target's objects, writes its stamp when they pass, else
//       prints every fault and exits 1
//   tavrix_layer_tool compile [--pch-deps] [--keep-record] <compiler> <arguments>...
//       the compiler launcher of a judged target: compiles, with -fpch-deps
//       added when asked (GCC), and keeps a copy of the depfile when asked
//       (Ninja)
#include <stdio.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "judge.h"
#include "compile_launcher.h"
#include "settings.h"

namespace {

int judge(const char *settingsFile) {
    std::optional<layers::Settings> settings = layers::readSettings(settingsFile);
    if (!settings) {
        return 1;
    }
    // No stamp of an earlier pass may stand for these objects.
    std::remove(settings->stamp.c_str());
    std::vector<std::string> faults = layers::judgeTarget(*settings);
    if (!faults.empty()) {
        std::cerr << "The compiler opened files for " << settings->target
                  << " that the including source's area may not use (CMakeLists.txt declares what each "
                     "area builds on):\n";
        for (const std::string &fault : faults) {
            std::cerr << "  " << fault << "\n";
        }
        return 1;
    }
    std::ofstream stamp(settings->stamp);
    stamp << "ok\n";
    if (!stamp.flush()) {
        std::cerr << "The layer check cannot write " << settings->stamp << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "judge") == 0) {
        return judge(argv[2]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "compile") == 0) {
        layers::LaunchOptions options;
        char **command = argv + 2;
        for (; *command != nullptr && std::strncmp(*command, "--", 2) == 0; ++command) {
            if (std::strcmp(*command, "--pch-deps") == 0) {
                options.pchDeps = true;
            } else if (std::strcmp(*command, "--keep-record") == 0) {
                options.keepRecord = true;
            } else {
                std::cerr << "tavrix_layer_tool compile: unknown option " << *command << "\n";
                return 2;
            }
        }
        return layers::launchCompile(options, command);
    }
    std::cerr << "usage: tavrix_layer_tool judge <settings file>\n"
                 "       tavrix_layer_tool compile [--pch-deps] [--keep-record] <compiler> <arguments>...\n";
    return 2;
}
