#include <cstdio>

#include "platform/platform.h"

int main() {
    if (!platformStartup()) {
        fprintf(stderr, "ERROR: Platform initialization failed!\n");
        return 1;
    }
    printf("tavrixbridged\n");
    platformShutdown();
    return 0;
}
