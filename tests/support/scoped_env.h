#pragma once

#include <optional>
#include <string>

// Sets (or unsets, with a null value) an environment variable for the life of
// the object and restores the previous value afterwards. Tests only: setenv
// races getenv on other threads.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};
