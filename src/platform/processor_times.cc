/*
 * Turns the kernel's text table of processor times into an array indexed by processor number. The
 * reader gathers /proc/stat into one string and hands it to the parser, which walks it line by
 * line and takes the numbers out through one field helper. Nothing is kept between calls, so a
 * caller compares two readings itself.
 */
#include "platform/processor_times.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads one unsigned decimal field; false when none follows.
bool nextField(const char *&p, uint64_t &value) {
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    // strtoull would itself skip a newline and accept a sign, turning "-1" into a huge value; on
    // failure p and value stay as they were.
    if (*p < '0' || *p > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (errno != 0 || end == p) {
        return false;
    }
    value = v;
    p = end;
    return true;
}

}  // namespace

bool platformParseProcessorTimes(const char *text, ProcessorTimes *records, size_t capacity, size_t &count) {
    count = 0;
    if (text == nullptr || records == nullptr) {
        return false;
    }
    for (size_t i = 0; i < capacity; ++i) {
        records[i] = ProcessorTimes{};
    }
    bool any = false;
    const char *line = text;
    while (*line != '\0') {
        const char *eol = strchr(line, '\n');
        const char *next = eol != nullptr ? eol + 1 : line + strlen(line);
        // Per-processor lines are "cpuN user nice system idle iowait irq softirq steal ...";
        // the aggregate "cpu " line has no number.
        if (strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9') {
            const char *p = line + 3;
            uint64_t index = 0;
            uint64_t f[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            bool ok = nextField(p, index);
            int fields = 0;
            while (ok && fields < 8 && nextField(p, f[fields])) {
                ++fields;
            }
            // Older kernels give fewer than 8 columns; the first four are always there.
            if (ok && fields >= 4 && index < capacity) {
                // For "cpu0 10 2 5 80 3 1 1 0", idle is 80 + 3 = 83, user 10 + 2 = 12 and kernel 5
                // + 1 + 1 + 0 + 83 = 90, so kernel + user is the total, 102.
                uint64_t idle = f[3] + f[4];
                records[index].idle = idle;
                records[index].user = f[0] + f[1];
                records[index].kernel = f[2] + f[5] + f[6] + f[7] + idle;
                // With only cpu0 and cpu2 listed, count becomes 3 and record 1 stays zero.
                if (index + 1 > count) {
                    count = static_cast<size_t>(index + 1);
                }
                any = true;
            }
        }
        line = next;
    }
    return any;
}

bool platformReadProcessorTimes(ProcessorTimes *records, size_t capacity, size_t &count) {
    count = 0;
    int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return platformParseProcessorTimes(text.c_str(), records, capacity, count);
}

size_t platformProcessorCount() {
    // sysconf gives -1 when it cannot tell, hence the fallback to 1.
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<size_t>(n) : 1;
}
