/*
 * Tests Sha256Digest and streamed Sha256 against known answers, and HashFile on disk: sizes around
 * the 1 MiB read buffer, short-lived threads hashing in rounds, a stop requested in advance, and
 * the open failure for a missing file and for a folder.
 */
#include "formats/file_hash.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Testing/temp_dir.h"
#include "core/text.h"
#include "formats/sha256.h"

namespace Tav::Launcher {
namespace {

using Testing::TempDir;
using Testing::WriteFile;

// Known answers from the SHA-256 standard's examples.
struct KnownAnswer {
    std::string input;
    const char* digest;
};
// The million-byte input is just under kHashBufferSize (1048576), so HashFile takes it in one read
// followed by a read of 0.
const KnownAnswer kKnownAnswers[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownAnswersInMemoryAndOnDisk) {
    TempDir dir;
    for (const KnownAnswer& answer : kKnownAnswers) {
        EXPECT_EQ(Sha256Digest(answer.input), answer.digest);
        WriteFile(dir / "file", answer.input);
        EXPECT_EQ(HashFile(dir / "file"), answer.digest);
        // A default-constructed stop_token has no stop state, so it can never report a stop and
        // must give the plain digest.
        EXPECT_EQ(HashFile(dir / "file", std::stop_token()), answer.digest);
    }
}

TEST(Sha256Test, PiecesGiveTheSameDigestAsOneBlock) {
    Sha256 digest;
    digest.Update("a");
    // An empty piece between two others must leave the running state unchanged.
    digest.Update("");
    digest.Update("bc");
    EXPECT_EQ(digest.Finish(), kKnownAnswers[1].digest);
}

TEST(HashFileTest, FilesAroundTheBufferSizeMatchTheirOneBlockDigest) {
    TempDir dir;
    constexpr size_t kMiB = 1048576;
    // Sizes straddle the buffer: 1048575 fits one read, 1048576 fills it exactly and ends on a
    // second read of 0, 1048577 leaves one byte for a second read, and 3 MiB + 5 needs four reads
    // with data.
    for (size_t size : {kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // The bytes vary with position, so a chunk hashed twice or in the wrong order would
            // change the digest.
            content[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        }
        WriteFile(dir / "file", content);
        const std::string digest = HashFile(dir / "file");
        EXPECT_EQ(digest, Sha256Digest(content)) << size;
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(digest.size(), 64u);
    }
}

// Each thread hashes into a buffer of its own, which goes away with the thread: threads that
// hash and end, again and again (the download workers of every update), neither share a buffer
// nor trip over the freeing of the ones before them.
TEST(HashFileTest, ThreadsThatHashAndEnd) {
    TempDir dir;
    WriteFile(dir / "file", kKnownAnswers[3].input);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> digests(4);
        std::vector<std::thread> threads;
        for (std::string& digest : digests) {
            threads.emplace_back([&dir, &digest] { digest = HashFile(dir / "file"); });
        }
        for (std::thread& thread : threads) thread.join();
        for (const std::string& digest : digests) EXPECT_EQ(digest, kKnownAnswers[3].digest);
    }
}

TEST(HashFileTest, StopRequestedBeforehandGivesNoDigest) {
    TempDir dir;
    // The stop is requested before the call, so HashStream returns nothing before its first read
    // of the 3 MiB file.
    WriteFile(dir / "file", std::string(3 * 1048576, 'x'));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(HashFile(dir / "file", stop.get_token()), std::nullopt);
    // A token that never stops changes nothing.
    std::stop_source idle;
    EXPECT_EQ(HashFile(dir / "file", idle.get_token()), HashFile(dir / "file"));
}

TEST(HashFileTest, MissingFileOrFolderCannotBeOpened) {
    TempDir dir;
    // dir.path() is the folder itself, which InputFile refuses like a missing file.
    for (const std::filesystem::path& path : {dir / "missing", dir.path()}) {
        try {
            (void)HashFile(path);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "cannot open " + PathForMessage(path));
        }
        std::stop_source stop;
        // A failed open still throws with a token; only a requested stop turns into an empty
        // result.
        EXPECT_THROW((void)HashFile(path, stop.get_token()), std::runtime_error);
    }
}

}  // namespace
}  // namespace Tav::Launcher
