#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// A copy of a test module in a fresh private directory, with a chosen mode,
// so that module-loading tests do not depend on the build tree's umask or
// owner. The copy and its directory go away with the object.
class ModuleCopy {
public:
    explicit ModuleCopy(const char *source, mode_t mode = 0755) {
        char pattern[] = "/tmp/tavrix-module-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        directory_ = pattern;
        const char *slash = strrchr(source, '/');
        path_ = directory_ + "/" + (slash != nullptr ? slash + 1 : source);
        copy(source);
        setMode(mode);
    }
    ~ModuleCopy() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
        if (!directory_.empty()) {
            rmdir(directory_.c_str());
        }
    }
    ModuleCopy(const ModuleCopy &) = delete;
    ModuleCopy &operator=(const ModuleCopy &) = delete;

    const std::string &path() const { return path_; }
    bool setMode(mode_t mode) { return chmod(path_.c_str(), mode) == 0; }
    bool setOwner(uid_t owner) { return chown(path_.c_str(), owner, static_cast<gid_t>(-1)) == 0; }

private:
    void copy(const char *source) {
        FILE *in = fopen(source, "rb");
        FILE *out = fopen(path_.c_str(), "wb");
        if (in != nullptr && out != nullptr) {
            char buffer[65536];
            size_t n;
            while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0) {
                fwrite(buffer, 1, n, out);
            }
        }
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
    }

    std::string directory_;
    std::string path_;
};
