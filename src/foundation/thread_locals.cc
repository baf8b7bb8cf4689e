#include "foundation/thread_locals.h"

#include <errno.h>
#include <sys/random.h>

#include "foundation/utils_time.h"
#include "platform/platform.h"

namespace Utils {

uint32_t randomSeed() {
    uint32_t seed = 0;
    for (;;) {
        ssize_t got = getrandom(&seed, sizeof(seed), 0);
        if (got == static_cast<ssize_t>(sizeof(seed))) {
            return seed;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    // Distinct per thread and per moment: enough for draws that only need to
    // differ between threads.
    uint64_t mixed = static_cast<uint64_t>(steadyNowNs()) ^ (static_cast<uint64_t>(platformCurrentThreadId()) << 32);
    return static_cast<uint32_t>(mixed ^ (mixed >> 32));
}

}  // namespace Utils

thread_local std::mt19937 electionTokenGenerator(Utils::randomSeed());
thread_local std::mt19937 electionPercentGenerator(Utils::randomSeed());
thread_local std::string apiResultText;
