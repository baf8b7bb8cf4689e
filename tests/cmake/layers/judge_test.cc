// The layer tool's judging alone: settings and one compiler record in, the
// faults out, over a small tree the test writes (relay and discovery each
// build on net; the build tree lies in the source tree, as build/). Each
// row is one way a record can be laid out, as GCC and Clang write it.
#include "judge.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace layers {
namespace {

namespace fs = std::filesystem;

// Rows fill these members by position and leave off trailing ones, which then take the defaults
// below. A new member therefore belongs at the end with a default of its own; anywhere else it
// would shift the values of the rows already there.
struct Row {
    const char *name;
    std::vector<std::string> sources;  // as CMake lists them; {tree} and {root} are replaced
    std::vector<std::string> held;     // the sources the unity batch includes, in its order
    std::vector<std::string> record;   // as the compiler lists the files, relative ones from build/
    std::vector<std::string> faults;
    bool publicHeaders = false;        // the target that compiles each public header alone
    const char *targetArea = "";       // the target's own area, as CMake gives it
    std::vector<std::string> generated = {};  // the sources CMake generates
    bool inSource = false;             // the build tree is the source tree itself
    bool onlyIfInSrc = false;          // the sources came from generator expressions
};

// Kept relative to the source tree, because faults print it that way; judge() puts the tree's full
// path in front when it writes the batch file or lists it in a record. It must stand above inBatch
// and rows, since these globals are initialised in the order they are defined.
const std::string batch = "build/CMakeFiles/tavrix_discovery.dir/Unity/unity_0_cxx.cxx";
const std::string inBatch = " (in " + batch + ")";
// The bracketed list has to agree with what judge() puts into settings.uses for discovery.
const std::string notDiscovery = ": discovery may not use relay (discovery builds on: net)";

// A link shows up in a fault as the opened path followed by the real one in brackets. In the row
// "legal", src/relay/../net/socket.h passes because it comes down to src/net/socket.h, although
// its spelling goes through relay. In "wrong way", ../src/relay/leaf.h counts from build/ and
// gives src/relay/leaf.h, in an area discovery may not use.
const Row rows[] = {
    {"legal", {"{tree}/src/discovery/finder.cc"}, {},
     {"{tree}/src/discovery/finder.cc", "../src/discovery/finder.h", "{tree}/src/relay/../net/socket.h",
      "{root}/system/stdio.h", "{tree}/include/tavrix.h"},
     {}},
    {"wrong way", {"{tree}/src/discovery/finder.cc"}, {},
     {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/finder.h", "../src/relay/leaf.h"},
     {"src/discovery/finder.cc opens src/relay/leaf.h" + notDiscovery}},
    {"through a link in its own area", {"{tree}/src/discovery/finder.cc"}, {},
     {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/leaf_alias.h"},
     {"src/discovery/finder.cc opens src/discovery/leaf_alias.h (src/relay/leaf.h)" + notDiscovery}},
    {"after a system file the compiler reads first", {"{tree}/src/discovery/finder.cc"}, {},
     {"{root}/system/ignorelist.txt", "{tree}/src/discovery/finder.cc", "{tree}/src/relay/leaf.h"},
     {"src/discovery/finder.cc opens src/relay/leaf.h" + notDiscovery}},
    {"a header of the build tree", {"{tree}/src/discovery/finder.cc"}, {},
     {"{tree}/src/discovery/finder.cc", "carrier.h"},
     {"src/discovery/finder.cc opens build/carrier.h, a file of the build tree that is no file CMake writes "
      "for tavrix_discovery: discovery may open no such file"}},
    {"a header that is gone", {"{tree}/src/discovery/finder.cc"}, {},
     {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/gone.h"},
     {"src/discovery/finder.cc opens src/discovery/gone.h, which is not there: the file is gone since it was "
      "compiled, or its name holds what a depfile cannot (a line break), so the check cannot tell which file "
      "the compiler opened: rename the file, or delete the object and build again"}},
    {"a source in no area", {"{tree}/src/stray/stray.cc"}, {},
     {"{tree}/src/stray/stray.cc", "{tree}/src/relay/leaf.h"},
     {"src/stray/stray.cc, built into tavrix_discovery, lies in no area"}},
    {"a source outside both trees", {"{root}/outside/stray.cc"}, {},
     {"{root}/outside/stray.cc", "{tree}/src/relay/leaf.h"},
     {"CMakeFiles/tavrix_discovery.dir/object.o is built from {root}/outside/stray.cc, which lies outside the "
      "source tree"}},
    {"a source generated into the build tree", {"{tree}/build/generated/gen.cc", "{tree}/src/discovery/finder.cc"},
     {},
     {"{tree}/build/generated/gen.cc", "{tree}/src/net/socket.h", "{tree}/src/relay/leaf.h"},
     {"build/generated/gen.cc opens src/relay/leaf.h" + notDiscovery}},
    {"a unity batch", {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/more.cc"},
     {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/more.cc"},
     {batch, "{tree}/src/discovery/finder.cc", "{tree}/src/discovery/finder.h", "{tree}/src/discovery/more.cc",
      "{tree}/src/relay/leaf.h"},
     {"src/discovery/more.cc" + inBatch + " opens src/relay/leaf.h" + notDiscovery}},
    // The link lies in relay but is discovery's source: the place stays with
    // the batched source that opened it.
    {"a unity batch, through a link in another area to a source it holds",
     {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/more.cc"},
     {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/more.cc"},
     {batch, "{tree}/src/discovery/finder.cc", "{tree}/src/relay/more_link.cc", "{tree}/src/relay/leaf.h",
      "{tree}/src/discovery/more.cc"},
     {"src/discovery/finder.cc" + inBatch + " opens src/relay/leaf.h" + notDiscovery}},
    {"a unity batch holding a source outside both trees",
     {"{tree}/src/discovery/finder.cc", "{root}/outside/stray.cc"},
     {"{tree}/src/discovery/finder.cc", "{root}/outside/stray.cc"},
     {batch, "{tree}/src/discovery/finder.cc", "{root}/outside/stray.cc"},
     {"CMakeFiles/tavrix_discovery.dir/object.o is built from {root}/outside/stray.cc" + inBatch
      + ", which lies outside the source tree"}},
    {"a unity batch holding a generated source",
     {"{tree}/src/discovery/finder.cc", "{tree}/build/generated/gen.cc"},
     {"{tree}/src/discovery/finder.cc", "{tree}/build/generated/gen.cc"},
     {batch, "{tree}/src/discovery/finder.cc", "{tree}/build/generated/gen.cc", "{tree}/src/relay/leaf.h"},
     {"build/generated/gen.cc" + inBatch + " opens src/relay/leaf.h" + notDiscovery}},
    // Clang lists a precompiled header's files first: they count as opened
    // by the object's source that comes after them.
    {"Clang's precompiled header", {"{tree}/src/discovery/finder.cc"}, {},
     {"CMakeFiles/tavrix_discovery.dir/cmake_pch.hxx", "CMakeFiles/tavrix_discovery.dir/cmake_pch.hxx.cxx",
      "{tree}/src/relay/leaf.h", "{tree}/src/discovery/finder.cc", "{tree}/src/net/socket.h"},
     {"src/discovery/finder.cc opens src/relay/leaf.h" + notDiscovery}},
    {"Clang's precompiled header before a unity batch",
     {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/more.cc"},
     {"{tree}/src/discovery/finder.cc", "{tree}/src/discovery/more.cc"},
     {"CMakeFiles/tavrix_discovery.dir/cmake_pch.hxx", "CMakeFiles/tavrix_discovery.dir/cmake_pch.hxx.cxx",
      "{tree}/src/relay/leaf.h", batch, "{tree}/src/discovery/finder.cc", "{tree}/src/discovery/more.cc",
      "{tree}/src/discovery/leaf_alias.h"},
     {"src/discovery/finder.cc" + inBatch + " opens src/relay/leaf.h" + notDiscovery,
      "src/discovery/more.cc" + inBatch + " opens src/discovery/leaf_alias.h (src/relay/leaf.h)" + notDiscovery}},
    {"Clang's precompiled header that no source of the target follows", {"{tree}/src/discovery/finder.cc"}, {},
     {"CMakeFiles/tavrix_discovery.dir/cmake_pch.hxx", "{tree}/src/relay/leaf.h"},
     {"src/discovery/finder.cc (in build/CMakeFiles/tavrix_discovery.dir/cmake_pch.hxx) opens src/relay/leaf.h"
      + notDiscovery}},
    {"a public header's own object", {"{tree}/build/layer_check/public/carrier.h.cc"}, {},
     {"layer_check/public/carrier.h.cc", "{tree}/include/carrier.h", "{tree}/src/relay/leaf.h"},
     {"include/carrier.h opens src/relay/leaf.h: include may not use relay (include builds on: none)"}, true},
    {"a public header linked to an area's header", {"{tree}/build/layer_check/public/leaf.h.cc"}, {},
     {"layer_check/public/leaf.h.cc", "{tree}/include/leaf.h"},
     {"include/leaf.h opens include/leaf.h (src/relay/leaf.h): include may not use relay (include builds on: none)"},
     true},
    // The target's own area, not that of the source it lists first.
    {"a generated source of a target led by another area's source",
     {"{tree}/src/relay/lead.cc", "{tree}/build/generated/gen.cc"}, {},
     {"{tree}/build/generated/gen.cc", "{tree}/src/net/socket.h", "{tree}/src/relay/leaf.h"},
     {"build/generated/gen.cc opens src/relay/leaf.h" + notDiscovery}, false, "discovery"},
    {"a generated source of a target whose sources share no area",
     {"{tree}/src/relay/lead.cc", "{tree}/src/discovery/finder.cc", "{tree}/build/generated/gen.cc"}, {},
     {"{tree}/build/generated/gen.cc", "{tree}/src/net/socket.h"},
     {"build/generated/gen.cc, generated for tavrix_discovery, lies in no area: tavrix_discovery is no area's "
      "library, is declared outside src/, and its sources in src/ do not share one area"}},
    {"a generated source of an in-source build",
     {"{tree}/generated/gen.cc", "{tree}/src/discovery/finder.cc"}, {},
     {"{tree}/generated/gen.cc", "{tree}/src/net/socket.h", "{tree}/src/relay/leaf.h"},
     {"generated/gen.cc opens src/relay/leaf.h" + notDiscovery}, false, "discovery", {"{tree}/generated/gen.cc"},
     true},
    {"a source that is a link to another area's source", {"{tree}/src/discovery/linked.cc"}, {},
     {"{tree}/src/discovery/linked.cc", "{tree}/src/net/socket.h"},
     {"src/discovery/linked.cc, built into tavrix_discovery, leads to src/relay/lead.cc" + notDiscovery}},
    {"sources from generator expressions, none under src/", {"{root}/outside/stray.cc"}, {},
     {"{root}/outside/stray.cc", "{tree}/src/relay/leaf.h"}, {}, false, "", {}, false, true},
    {"sources from generator expressions, named relative to their target's folder", {"src/discovery/finder.cc"},
     {}, {"{tree}/src/discovery/finder.cc", "{tree}/src/relay/leaf.h"},
     {"src/discovery/finder.cc opens src/relay/leaf.h" + notDiscovery}, false, "", {}, false, true},
    {"no record", {"{tree}/src/discovery/finder.cc"}, {}, {},
     {"CMakeFiles/tavrix_discovery.dir/object.o has no record of the files its compiler opened: delete it and "
      "build again"}},
};

class JudgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "layer_judge_XXXXXX").string();
        // mkdtemp replaces the six X characters inside the buffer it is given, so pattern holds
        // the real folder name only after this call, and root_ must be copied from it afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = new std::string(pattern);
        // write() makes the parent folders too, so this loop must come before the links below,
        // which need src/discovery, src/relay and include to exist. src/discovery/gone.h has to
        // stay off the list, because the row "a header that is gone" expects it to be missing.
        for (const char *file :
             {"tree/src/net/socket.h", "tree/src/relay/leaf.h", "tree/src/discovery/finder.cc",
              "tree/src/discovery/finder.h", "tree/src/discovery/more.cc", "tree/src/stray/stray.cc",
              "tree/src/relay/lead.cc", "tree/generated/gen.cc",
              "tree/include/tavrix.h", "tree/include/carrier.h", "tree/build/carrier.h",
              "tree/build/generated/gen.cc", "tree/build/layer_check/public/carrier.h.cc",
              "tree/build/layer_check/public/leaf.h.cc",
              "tree/build/CMakeFiles/tavrix_discovery.dir/cmake_pch.hxx",
              "tree/build/CMakeFiles/tavrix_discovery.dir/cmake_pch.hxx.cxx", "outside/stray.cc",
              "system/stdio.h", "system/ignorelist.txt"}) {
            write(*root_ + "/" + file, "");
        }
        // A relative link target counts from the folder that holds the link, so ../relay/leaf.h in
        // src/discovery leads to src/relay/leaf.h. Each of these four links leads out of the area
        // it lies in, which the rows about links depend on.
        fs::create_symlink("../relay/leaf.h", *root_ + "/tree/src/discovery/leaf_alias.h");
        fs::create_symlink("../discovery/more.cc", *root_ + "/tree/src/relay/more_link.cc");
        fs::create_symlink("../relay/lead.cc", *root_ + "/tree/src/discovery/linked.cc");
        fs::create_symlink("../src/relay/leaf.h", *root_ + "/tree/include/leaf.h");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
    }

    static void write(const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    // Takes a copy, so the rows keep their marks. With root_ at /tmp/layer_judge_ab12cd,
    // {tree}/src/net/socket.h becomes /tmp/layer_judge_ab12cd/tree/src/net/socket.h; text without
    // a mark comes back unchanged.
    static std::string expand(std::string text) {
        for (const auto &[mark, value] : {std::pair<std::string, std::string>{"{tree}", *root_ + "/tree"},
                                          {"{root}", *root_}}) {
            // Each search starts again from the front, so the loop ends only because the inserted
            // path does not hold the mark itself.
            for (size_t at; (at = text.find(mark)) != std::string::npos;) {
                text.replace(at, mark.size(), value);
            }
        }
        return text;
    }

    // Fills the settings for one row, writes the two files that differ from row to row, the unity
    // batch and the object's depfile, and returns the faults. The object itself is not written;
    // only its path is passed on.
    static std::vector<std::string> judge(const Row &row) {
        const std::string tree = *root_ + "/tree";
        const std::string target = row.publicHeaders ? "tavrix_public_headers" : "tavrix_discovery";
        Settings settings;
        settings.target = target;
        settings.sourceDir = tree;
        // Relative record names count from the build tree: carrier.h is build/carrier.h. In the
        // in-source row the build tree is the source tree, so the path alone does not tell
        // generated/gen.cc from a handwritten source, and the row names it in generated as well.
        settings.binaryDir = row.inSource ? tree : tree + "/build";
        settings.compileDir = settings.binaryDir;
        settings.recordSuffix = ".d";
        settings.targetFolders = {settings.binaryDir + "/CMakeFiles/" + target + ".dir"};
        if (row.publicHeaders) {
            // A source in this folder stands for the header it is named after: the row with
            // build/layer_check/public/carrier.h.cc expects its fault to name include/carrier.h.
            settings.publicFolder = settings.binaryDir + "/layer_check/public";
        }
        // src/stray is not listed, which is what leaves stray.cc in no area. relay and discovery
        // both build on net but not on each other, so opening a relay header is a fault for
        // discovery while opening net/socket.h is not.
        settings.areas = {"net", "relay", "discovery"};
        settings.uses = {{"net", {}}, {"relay", {"net"}}, {"discovery", {"net"}}};
        settings.unlayered = {"glue"};
        // When this is empty, a generated source takes the area that the target's sources in src/
        // share. With finder.cc alone that is discovery; with relay/lead.cc and
        // discovery/finder.cc together there is none, and the row expects a fault that says so.
        settings.targetArea = row.targetArea;
        settings.sourceBase = tree;
        for (const std::string &source : row.sources) {
            settings.sources.push_back(expand(source));
        }
        for (const std::string &source : row.generated) {
            settings.generatedSources.push_back(expand(source));
        }
        // outside/stray.cc is judged both ways: without this flag it is reported as lying outside
        // the source tree, with it the row expects no faults. A source that does lie in src/, such
        // as finder.cc, is still judged with the flag set.
        settings.onlyIfInSrc = row.onlyIfInSrc;
        std::string object = settings.targetFolders[0] + "/object.o";
        settings.objects = {object};

        std::string held;
        for (const std::string &source : row.held) {
            held += "#include \"" + expand(source) + "\"\n";
        }
        // Written for every row, with empty text where held is empty, so no includes from the row
        // before stay behind.
        write(tree + "/" + batch, held);
        // Rows with the same target and build folder share this path, so an old record has to go
        // first. The row "no record" writes none and would otherwise be judged by one left over
        // from an earlier row. remove() just returns false when there is nothing to delete.
        fs::remove(object + ".d");
        if (!row.record.empty()) {
            std::string depfile = "CMakeFiles/" + target + ".dir/object.o:";
            for (const std::string &file : row.record) {
                // The batch is stored relative to the source tree, while other relative names
                // count from the build tree. Without the full path here it would point below
                // build/build/ and match no file.
                depfile += " \\\n  " + expand(file == batch ? tree + "/" + batch : file);
            }
            write(object + ".d", depfile + "\n");
        }
        return judgeTarget(settings);
    }

    // Allocated in SetUpTestSuite and deleted in TearDownTestSuite; expand() and judge() read
    // through it, so neither may run outside that span. The rows hold marks instead of paths
    // because they are initialised before the folder has a name.
    static std::string *root_;
};

std::string *JudgeTest::root_ = nullptr;

TEST_F(JudgeTest, EachRecordGivesItsFaults) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> expected;
        for (const std::string &fault : row.faults) {
            expected.push_back(expand(fault));
        }
        // Compares whole lists, so a missing, extra, reordered or reworded fault fails the row.
        // EXPECT lets the remaining rows run, and the trace above names the one that failed.
        EXPECT_EQ(judge(row), expected);
    }
}

}  // namespace
}  // namespace layers
