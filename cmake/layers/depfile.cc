#include "depfile.h"

namespace layers {

namespace {

// The first rule's line, its continuations ("\" before a line break) joined
// with a blank.
std::string firstLine(const std::string &text) {
    std::string line;
    for (size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (c == '\\' && text.compare(at + 1, 1, "\n") == 0) {
            line += ' ';
            ++at;
        } else if (c == '\\' && text.compare(at + 1, 2, "\r\n") == 0) {
            line += ' ';
            at += 2;
        } else if (c == '\n') {
            break;
        } else {
            line += c;
        }
    }
    return line;
}

// The line split at its blanks into names, Make's quoting undone as the
// compiler writes it: "$$" is a "$", "\#" a "#", and a blank after 2N+1
// backslashes is N backslashes and a blank in the name; after 2N the name
// ends, the backslashes its own. Any other backslash is a character.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> found;
    std::string word;
    auto end = [&] {
        if (!word.empty()) {
            found.push_back(word);
            word.clear();
        }
    };
    for (size_t at = 0; at < line.size(); ++at) {
        char c = line[at];
        if (c == '\\') {
            size_t run = line.find_first_not_of('\\', at);
            size_t slashes = (run == std::string::npos ? line.size() : run) - at;
            char next = run == std::string::npos ? '\0' : line[run];
            if (next == ' ' || next == '\t') {
                word.append(slashes % 2 == 1 ? slashes / 2 : slashes, '\\');
                if (slashes % 2 == 1) {
                    word += next;
                } else {
                    end();
                }
                at = run;
            } else if (next == '#') {
                word.append(slashes - 1, '\\');
                word += '#';
                at = run;
            } else {
                word.append(slashes, '\\');
                at += slashes - 1;
            }
        } else if (c == '$' && line.compare(at + 1, 1, "$") == 0) {
            word += '$';
            ++at;
        } else if (c == ' ' || c == '\t') {
            end();
        } else {
            word += c;
        }
    }
    end();
    return found;
}

}  // namespace

std::optional<std::vector<std::string>> depfileFiles(const std::string &text) {
    std::vector<std::string> names = words(firstLine(text));
    // The object's name holds no blank but a quoted one: the first name that
    // ends in a colon ends it.
    for (size_t at = 0; at < names.size(); ++at) {
        if (names[at].back() == ':') {
            return std::vector<std::string>(names.begin() + at + 1, names.end());
        }
    }
    return std::nullopt;
}

}  // namespace layers
