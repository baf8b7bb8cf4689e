#pragma once

// Fails one step of HeldFolder on one folder with an errno, as the system
// would fail it (out of descriptors, an I/O error), for the life of the
// object: opening the folder at `path`, entering it from its parent, or
// listing it. The first `spared` times the step meets that folder it runs;
// every time after fails. One at a time; the tests that use it run their
// passes on their own thread or wait for them.

#include <string>
#include <utility>

#include "platform/held_folder.h"

class ScopedFolderFault {
public:
    ScopedFolderFault(HeldFolder::FolderStep step, std::string path, int systemError, int spared = 0) {
        Plan &plan = current();
        plan.step = step;
        plan.path = std::move(path);
        plan.systemError = systemError;
        plan.spared = spared;
        plan.met = 0;
        HeldFolder::setFolderFaultForTesting(&fault);
    }
    ~ScopedFolderFault() { HeldFolder::setFolderFaultForTesting(nullptr); }
    ScopedFolderFault(const ScopedFolderFault &) = delete;
    ScopedFolderFault &operator=(const ScopedFolderFault &) = delete;

    // How many times the step met the folder, failed or not.
    int met() const { return current().met; }

private:
    struct Plan {
        HeldFolder::FolderStep step = HeldFolder::FolderStep::open;
        std::string path;
        int systemError = 0;
        int spared = 0;
        int met = 0;
    };
    static Plan &current() {
        static Plan plan;
        return plan;
    }
    static int fault(HeldFolder::FolderStep step, const std::string &path) {
        Plan &plan = current();
        if (step != plan.step || path != plan.path) return 0;
        return plan.met++ < plan.spared ? 0 : plan.systemError;
    }
};
