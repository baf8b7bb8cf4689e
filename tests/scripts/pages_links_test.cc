// The project's pages (README.md, config/README.md, docs/*.md) send each
// reader to the others by relative links, most of them to a heading
// ("operating.md#limits-against-abuse"). A page renamed, or a heading
// reworded, leaves such a link pointing nowhere without anything failing;
// here every relative link must name a file of the tree and, when it names
// a heading, one of that page's headings.
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utils_files.h"

namespace {

namespace fs = std::filesystem;

// The anchor a Markdown renderer gives a heading: lower case, blanks as
// hyphens, every other character but letters, digits, '-' and '_' dropped;
// a repeated anchor gets "-1", "-2", ...
std::string anchorOf(const std::string &heading) {
    std::string anchor;
    for (const char c : heading) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_') {
            anchor += static_cast<char>(std::tolower(u));
        } else if (c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

// The anchors of a page's headings ("#" to "######" at the start of a line,
// outside fenced code).
std::set<std::string> anchorsOf(const std::string &page) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    std::istringstream lines(page);
    std::string line;
    bool fenced = false;
    while (std::getline(lines, line)) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        const size_t hashes = line.find_first_not_of('#');
        if (fenced || hashes == 0 || hashes > 6 || hashes == std::string::npos || line[hashes] != ' ') continue;
        std::string anchor = anchorOf(line.substr(hashes + 1));
        const int repeats = seen[anchor]++;
        if (repeats > 0) anchor += "-" + std::to_string(repeats);
        anchors.insert(anchor);
    }
    return anchors;
}

std::vector<fs::path> pages() {
    const fs::path root(TAVRIX_SOURCE_DIR);
    std::vector<fs::path> found = {root / "README.md", root / "config" / "README.md"};
    for (const fs::directory_entry &entry : fs::directory_iterator(root / "docs")) {
        if (entry.path().extension() == ".md") found.push_back(entry.path());
    }
    return found;
}

TEST(PagesLinksTest, EveryRelativeLinkNamesAFileAndAHeadingOfIt) {
    const std::regex link(R"(\]\(([^)\s]+)\))");
    std::map<std::string, std::set<std::string>> anchorsByPage;
    const auto anchorsFor = [&](const fs::path &page) -> const std::set<std::string> & {
        const std::string key = page.lexically_normal().string();
        auto it = anchorsByPage.find(key);
        if (it == anchorsByPage.end()) {
            it = anchorsByPage.emplace(key, anchorsOf(Utils::readFileToString(key.c_str()))).first;
        }
        return it->second;
    };
    size_t checked = 0;
    for (const fs::path &page : pages()) {
        const std::string text = Utils::readFileToString(page.c_str());
        ASSERT_FALSE(text.empty()) << page;
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            const std::string target = (*it)[1];
            if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
            const size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            const fs::path named = file.empty() ? page : page.parent_path() / file;
            ++checked;
            if (!fs::exists(named)) {
                ADD_FAILURE() << page.filename() << " links to " << target << ": no such file";
                continue;
            }
            if (hash == std::string::npos) continue;
            const std::string anchor = target.substr(hash + 1);
            if (anchorsFor(named).count(anchor) == 0) {
                ADD_FAILURE() << page.filename() << " links to " << target << ": no such heading in "
                              << named.lexically_normal();
            }
        }
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
