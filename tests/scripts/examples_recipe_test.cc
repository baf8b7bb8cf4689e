// The recipe of the installed examples page, run as written: the page and
// what it uses are installed alone (component "examples") into a prefix of
// the test's own, the commands are read from the page's code block, and only
// the two folders the page lets the reader choose are set to the test's. The
// daemon that the recipe starts last is a stand-in that records its options.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/utils_command.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_files.h"
#include "support/test_certificates.h"

namespace {

std::string contentsOf(const std::string &path) { return Utils::readFileToString(path.c_str()); }

// The first code block (lines indented by four blanks) of the page's section
// on the installed copy, its indentation removed.
std::vector<std::string> recipeOf(const std::string &page) {
    std::vector<std::string> recipe;
    const size_t section = page.find("\n## The installed copy\n");
    if (section == std::string::npos) return recipe;
    std::istringstream lines(page.substr(section));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("    ", 0) == 0) {
            recipe.push_back(line.substr(4));
        } else if (!recipe.empty()) {
            break;
        }
    }
    return recipe;
}

std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

class ExamplesRecipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string install = Utils::shellQuote(TAVRIX_CMAKE) + " --install " +
                                    Utils::shellQuote(TAVRIX_BINARY_DIR) +
                                    " --component examples --prefix " + Utils::shellQuote(dir.file("prefix")) +
                                    " >" + Utils::shellQuote(dir.file("install.log")) + " 2>&1";
        ASSERT_EQ(std::system(install.c_str()), 0) << contentsOf(dir.file("install.log"));
        examples = dir.file("prefix") + "/share/doc/tavrixbridged/examples";
        recipe = recipeOf(contentsOf(examples + "/README.md"));
        ASSERT_FALSE(recipe.empty()) << "no recipe under \"The installed copy\" in " << examples << "/README.md";
        ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0700), 0);
        const std::string daemon = dir.file("bin") + "/tavrixbridged";
        ASSERT_TRUE(writeTextFile(daemon, "#!/bin/bash\nprintf '%s\\n' \"$@\" >" +
                                              Utils::shellQuote(dir.file("daemon-options")) + "\n"));
        ASSERT_EQ(chmod(daemon.c_str(), 0755), 0);
    }

    // Runs the recipe with `state` as its state folder, from a scratch
    // folder, stopping at the first command that fails; returns the exit
    // code. The two folders are set on the lines that name them.
    int run(const std::string &state) {
        std::string script;
        int chosen = 0;
        for (const std::string &line : recipe) {
            if (line.rfind("examples=", 0) == 0) {
                script += "examples=" + Utils::shellQuote(examples) + "\n";
                ++chosen;
            } else if (line.rfind("state=", 0) == 0) {
                script += "state=" + Utils::shellQuote(state) + "\n";
                ++chosen;
            } else {
                script += line + "\n";
            }
        }
        EXPECT_EQ(chosen, 2) << "the recipe no longer sets examples= and state= on lines of their own";
        EXPECT_TRUE(writeTextFile(dir.file("recipe.sh"), script));
        mkdir(dir.file("scratch").c_str(), 0700);
        const std::string command = "cd " + Utils::shellQuote(dir.file("scratch")) + " && PATH=" +
                                    Utils::shellQuote(dir.file("bin")) + ":\"$PATH\" bash -e " +
                                    Utils::shellQuote(dir.file("recipe.sh")) + " >" +
                                    Utils::shellQuote(dir.file("out")) + " 2>" + Utils::shellQuote(dir.file("err"));
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ScopedTempDir dir;
    std::string examples;
    std::vector<std::string> recipe;
};

struct StateCase {
    const char *name;  // the state folder under the test's folder
    const char *refusal;  // the start of the line that refuses it, or null
};

// Paths are filled as JSON text whatever they hold, or refused with a line
// and no file; a sed-style fill mangles "&", fails on "|" leaving an empty
// file, and writes invalid JSON for a quote or a backslash.
TEST_F(ExamplesRecipeTest, EveryPlaceholderIsFilledAndEveryPathWrittenAsItIs) {
    const StateCase cases[] = {
        {"plain", nullptr},
        {"with space", nullptr},
        {"amp&and", nullptr},
        {"pipe|bar", nullptr},
        {"quote\"d", nullptr},
        {"back\\slash", nullptr},
        {"all & | \" \\ of them, d\xc3\xa9j\xc3\xa0", nullptr},
        {"line\nbreak", "holds a control character"},
        {"ref${id}", "the daemon would read ${...}"},
    };
    const std::regex placeholder("@[A-Z][A-Z_]*@");
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string state = dir.file(c.name);
        const std::string configuration = state + "/tavrixbridged_conf.json";
        std::remove(dir.file("daemon-options").c_str());
        const int code = run(state);
        const std::string errors = contentsOf(dir.file("err"));
        if (c.refusal != nullptr) {
            EXPECT_NE(code, 0);
            EXPECT_NE(errors.find("fill-config.sh: the state folder "), std::string::npos) << errors;
            EXPECT_NE(errors.find(c.refusal), std::string::npos) << errors;
            for (const std::string &name : namesIn(state)) {
                EXPECT_EQ(name.rfind("tavrixbridged_conf.json", 0), std::string::npos) << name << " was left";
            }
            EXPECT_NE(access(dir.file("daemon-options").c_str(), F_OK), 0) << "the daemon was started";
            continue;
        }
        ASSERT_EQ(code, 0) << errors;
        const std::string text = contentsOf(configuration);
        EXPECT_FALSE(std::regex_search(text, placeholder)) << text;
        struct stat info {};
        ASSERT_EQ(stat(configuration.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const nlohmann::json filled = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(filled.is_discarded()) << text;
        auto at = [&filled](const char *pointer) {
            return filled.value(nlohmann::json::json_pointer(pointer), std::string());
        };
        std::string suffix = Utils::sha256Hex(state).substr(0, 8);
        for (char &digit : suffix) digit = static_cast<char>(std::tolower(static_cast<unsigned char>(digit)));
        EXPECT_EQ(at("/configurationCheckSignalName"), "zvt.6cc0651.${id}-" + suffix);
        EXPECT_EQ(at("/bridgingConfigurationFileName"), state + "/bridging.json");
        EXPECT_EQ(at("/statusReport/fileName"), state + "/status.json");
        EXPECT_EQ(at("/enginePolicy/dataDirectory"), state + "/data");
        EXPECT_EQ(at("/enginePolicy/security/certificate/certificate"), "@" + state + "/identity-cert.pem");
        EXPECT_EQ(at("/enginePolicy/security/certificate/key"), "@" + state + "/identity-key.pem");
        EXPECT_EQ(contentsOf(dir.file("daemon-options")), "-cfg:" + configuration + "\n-interactive\n");
    }
}

}  // namespace
