// The fuzz seeds of a parser, checked against their names. Seeds are small bad-input fixtures
// named after their defect; a seed whose name starts with "valid" holds an input the parser
// accepts, every other one an input it rejects. The check keeps the names honest, so a seed
// that no longer shows its defect (or a parser that stopped seeing it) fails a test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Tav::Testing {

struct Seed {
    std::string name;   // the file name
    std::string bytes;  // its content
};

// Every regular file directly in `folder`, sorted by name.
std::vector<Seed> ReadSeeds(const std::filesystem::path& folder);

// Fails the running test unless `folder` holds at least one seed and `accepts` is true exactly
// for the seeds whose names start with "valid".
void ExpectSeedsBehaveAsNamed(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view bytes)>& accepts);

}  // namespace Tav::Testing
