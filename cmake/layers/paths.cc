/*
 * Brings paths into forms that can be compared and split. Only realPath asks the file system; the
 * others work on the letters alone, so they also answer for names that do not exist. below
 * compares by prefix, so both its arguments must come in the same form.
 */
#include "paths.h"

#include <limits.h>
#include <stdlib.h>

#include <vector>

namespace layers {

std::optional<std::string> realPath(const std::string &path) {
    // realpath resolves one name after the other: a ".." steps up from the
    // folder a link before it leads to.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

std::string normalPath(const std::string &path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string name = path.substr(at, end - at);
        if (name == "..") {
            // A ".." takes back the name before it. With none left it is dropped from an absolute
            // path and kept in a relative one: "/../a" gives "/a", "a/../../b" gives "../b".
            if (!names.empty() && names.back() != "..") {
                names.pop_back();
            } else if (path.empty() || path[0] != '/') {
                names.push_back(name);
            }
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        at = end + 1;
    }
    std::string normal = !path.empty() && path[0] == '/' ? "/" : "";
    for (size_t i = 0; i < names.size(); ++i) {
        normal += (i == 0 ? "" : "/") + names[i];
    }
    return normal.empty() ? "." : normal;
}

std::string absolutePath(const std::string &base, const std::string &path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    return base + "/" + path;
}

std::optional<std::string> below(const std::string &root, const std::string &path) {
    // The slash keeps "/src2/a" from counting as below "/src"; the root itself is not below it
    // either.
    std::string head = root + "/";
    if (path.size() > head.size() && path.compare(0, head.size(), head) == 0) {
        return path.substr(head.size());
    }
    return std::nullopt;
}

std::string lastName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace layers
