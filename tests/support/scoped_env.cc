#include "support/scoped_env.h"

#include <stdlib.h>

#include "foundation/utils_env.h"

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) {
        previous_ = old;
    }
    // Through the project's own setter, so that readers that keep a value
    // until the environment changes see the change.
    Utils::setEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
    Utils::setEnv(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}
