/*
 * Loads every regular file of a seed folder as name and content, then checks a parser's verdict on
 * each seed against whether its name starts with "valid".
 */
#include "Testing/seed_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Testing/temp_dir.h"

namespace Tav::Testing {

std::vector<Seed> ReadSeeds(const std::filesystem::path& folder) {
    std::vector<Seed> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            seeds.push_back({entry.path().filename().string(), ReadFile(entry.path())});
        }
    }
    // directory_iterator yields entries in no set order; sorting by name makes seeds and failure
    // messages come out the same on every run.
    std::sort(seeds.begin(), seeds.end(),
              [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

void ExpectSeedsBehaveAsNamed(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view bytes)>& accepts) {
    const std::vector<Seed> seeds = ReadSeeds(folder);
    // Without this an empty or mistyped folder would pass, since the loop below would check
    // nothing.
    EXPECT_FALSE(seeds.empty()) << "no seeds in " << folder;
    for (const Seed& seed : seeds) {
        // Each seed fails on its own, with folder and file name, so one run reports every misnamed
        // seed.
        EXPECT_EQ(accepts(seed.bytes), seed.name.starts_with("valid"))
            << folder.filename().string() << "/" << seed.name;
    }
}

}  // namespace Tav::Testing
