// Runs each fuzz target over every file of its seed corpus, the way the
// fuzzer starts a campaign. One test per target; CTest runs each in its own
// process, so the targets' process-wide engines never meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_corpus_registry.h"

namespace {

std::vector<uint8_t> readAll(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class CorpusReplay : public ::testing::Test {
public:
    explicit CorpusReplay(const FuzzTargetEntry &target) : target_(target) {}

    void TestBody() override {
        const std::filesystem::path dir = std::filesystem::path(TAVRIX_FUZZ_CORPUS_DIR) / target_.name;
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no seed corpus at " << dir;
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        ASSERT_FALSE(files.empty()) << "empty seed corpus at " << dir;
        if (target_.initialize != nullptr) {
            int argc = 0;
            char **argv = nullptr;
            target_.initialize(&argc, &argv);
        }
        for (const auto &file : files) {
            SCOPED_TRACE(file.string());
            std::vector<uint8_t> bytes = readAll(file);
            // An exact-size copy, as the fuzzer hands its inputs over.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), exact.get());
            EXPECT_EQ(target_.testOneInput(exact.get(), bytes.size()), 0);
        }
    }

private:
    const FuzzTargetEntry &target_;
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (size_t i = 0; i < kFuzzTargetCount; ++i) {
        const FuzzTargetEntry &target = kFuzzTargets[i];
        ::testing::RegisterTest("FuzzCorpus", target.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&target]() -> ::testing::Test * { return new CorpusReplay(target); });
    }
    const int result = RUN_ALL_TESTS();
    // A filter naming a target that no longer exists (renamed, removed)
    // selects nothing, and GoogleTest calls that a pass.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "corpus replay: no fuzz target matches the filter; nothing was replayed\n");
        return 1;
    }
    return result;
}
