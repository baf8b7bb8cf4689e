// tavrix-config-reference: the tables of the configuration page, made from
// the records' own field tables.
//
//   tavrix-config-reference --print
//       prints a table for every record (nothing is read or written)
//   tavrix-config-reference --check PAGE [--sources SRC] [--regenerate COMMAND]
//       names every key the code reads that PAGE does not give, every key
//       PAGE gives that the code no longer reads, every stale type or
//       default, every key without a description and every description
//       that says wrongly whether anything acts on its key, and every
//       example (a JSON block after "<!-- example: Record -->") its record's
//       reader refuses or does not wholly take; with --sources,
//       also every inert mark the sources under SRC (src/) contradict, as
//       far as member_reads.h can see; fails if there is any
//   tavrix-config-reference --write PAGE
//       rewrites PAGE's tables from the code, keeping each description, and
//       names what is still to be written by hand
//
// Exit status: 0 done (and, for --check, the page is right), 1 the page is
// not right, 2 bad usage or a file that cannot be read or written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "member_reads.h"
#include "record_walk.h"
#include "reference_page.h"

namespace {

const char *const kTool = "tavrix-config-reference";

int usage() {
    std::fprintf(stderr,
                 "usage: %s --print\n"
                 "       %s --check PAGE [--sources SRC] [--regenerate COMMAND]\n"
                 "       %s --write PAGE\n",
                 kTool, kTool, kTool);
    return 2;
}

bool readFile(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", kTool, path.c_str(), std::strerror(errno));
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

// Writes beside the page and renames over it, so that a reader never sees
// half a page; the page keeps its permission bits.
bool replaceFile(const std::string &path, const std::string &text) {
    struct stat old {};
    if (stat(path.c_str(), &old) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, path.c_str(), std::strerror(errno));
        return false;
    }
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot write beside %s: %s\n", kTool, path.c_str(), std::strerror(errno));
        return false;
    }
    bool written = fchmod(fd, old.st_mode & 07777) == 0;
    std::size_t done = 0;
    while (written && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    const int error = errno;
    written = close(fd) == 0 && written && rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, path.c_str(), std::strerror(error ? error : errno));
        unlink(temporary.c_str());
    }
    return written;
}

void printLines(const std::string &prefix, const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string mode = args.empty() ? "" : args[0];
    std::string page;
    std::string sources;
    std::string regenerate = std::string(kTool) + " --write PAGE";
    if (mode == "--print") {
        if (args.size() != 1) return usage();
    } else if (mode == "--check" && args.size() >= 2) {
        page = args[1];
        for (std::size_t i = 2; i < args.size(); i += 2) {
            if (i + 1 >= args.size()) return usage();
            if (args[i] == "--regenerate") {
                regenerate = args[i + 1];
            } else if (args[i] == "--sources") {
                sources = args[i + 1];
            } else {
                return usage();
            }
        }
    } else if (mode == "--write" && args.size() == 2) {
        page = args[1];
    } else {
        return usage();
    }

    std::vector<std::string> codeProblems;
    const std::vector<ConfigReference::RecordKeys> records = ConfigReference::describeRecords(codeProblems);
    const std::vector<ConfigReference::CodecRow> codecs = ConfigReference::describeCodecs();
    if (!sources.empty()) {
        const std::vector<std::string> marks =
            ConfigReference::checkInertMarks(records, sources, ConfigReference::projectMarkExceptions());
        codeProblems.insert(codeProblems.end(), marks.begin(), marks.end());
    }
    printLines(std::string(kTool) + ": ", codeProblems);

    if (mode == "--print") {
        std::fputs(ConfigReference::regeneratePage("", records, codecs).text.c_str(), stdout);
        return codeProblems.empty() ? 0 : 1;
    }

    std::string text;
    if (!readFile(page, text)) return 2;
    const ConfigReference::PageOutcome outcome = ConfigReference::regeneratePage(text, records, codecs);
    const std::vector<std::string> examples = ConfigReference::checkExamples(text);
    codeProblems.insert(codeProblems.end(), examples.begin(), examples.end());
    printLines(page + ": ", examples);

    if (mode == "--write") {
        if (outcome.text != text && !replaceFile(page, outcome.text)) return 2;
        // What regenerating cannot do: descriptions, tables to place or remove.
        const ConfigReference::PageOutcome after = ConfigReference::regeneratePage(outcome.text, records, codecs);
        if (!after.problems.empty()) {
            std::fprintf(stderr, "%s: %s: still to be done by hand:\n", kTool, page.c_str());
            printLines("  ", after.problems);
        }
        return codeProblems.empty() ? 0 : 1;
    }

    if (outcome.problems.empty() && codeProblems.empty()) {
        std::size_t keys = 0;
        for (const auto &record : records) keys += record.rows.size();
        std::printf("%s: %zu records, %zu keys, each on the page with a description\n", page.c_str(),
                    records.size(), keys);
        return 0;
    }
    printLines(page + ": ", outcome.problems);
    std::fprintf(stderr,
                 "%s: the page does not match the code. Regenerate its tables with\n    %s\n"
                 "then write the description of each key that has none, in the last column of its row.\n",
                 page.c_str(), regenerate.c_str());
    return 1;
}
