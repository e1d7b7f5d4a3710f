// The zip layer against real peers: Info-ZIP's zip and unzip, and Python's zipfile module.
#include "formats/zip_member.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Testing/child_process.h"
#include "Testing/noise_bytes.h"
#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// Runs a tool found on PATH; fails the test with its output unless it exits with 0.
void RunTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/env");
    Testing::ChildProcess child(arguments);
    std::string output;
    EXPECT_EQ(child.Finish(&output), 0) << arguments[1] << ": " << output;
}

std::optional<std::string> ReadMember(const std::filesystem::path& archive, uint64_t size) {
    const std::string bytes = ReadFile(archive);
    const std::optional<std::vector<uint8_t>> member =
        ReadZipMember({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, size);
    if (!member) {
        return std::nullopt;
    }
    return std::string(member->begin(), member->end());
}

// Some text that deflates well, then bytes that do not.
std::string MixedContent() {
    std::string content;
    for (int i = 0; i < 2000; ++i) {
        content += "line " + std::to_string(i) + " of a file that deflates\n";
    }
    return content + Testing::NoiseBytes(70000, 11);
}

// Python writes: deflated, stored, with an archive comment, zip64 fields asked for, and into a
// pipe-like file that cannot seek (the sizes then follow the data in a descriptor).
constexpr const char* kPythonWriters = R"(
import sys, zipfile
folder, source = sys.argv[1], sys.argv[2]
data = open(source, 'rb').read()

class Unseekable:
    def __init__(self, path): self.file = open(path, 'wb')
    def write(self, b): return self.file.write(b)
    def flush(self): self.file.flush()
    def close(self): self.file.close()

def write(name, method=zipfile.ZIP_DEFLATED, comment=b'', zip64=False, seekable=True):
    target = folder + '/' + name
    out = open(target, 'wb') if seekable else Unseekable(target)
    with zipfile.ZipFile(out, 'w', compression=method, compresslevel=6 if method else None) as z:
        z.comment = comment
        with z.open('content', 'w', force_zip64=zip64) as member:
            member.write(data)
    out.close()

write('python-deflated.zip')
write('python-stored.zip', method=zipfile.ZIP_STORED)
write('python-comment.zip', comment=b'published by hand')
write('python-zip64.zip', zip64=True)
write('python-unseekable.zip', seekable=False)
)";

TEST(ZipMemberPeerTest, ReadsArchivesOfOtherTools) {
    TempDir dir;
    const std::string content = MixedContent();
    WriteFile(dir / "content", content);
    const std::string source = (dir / "content").string();
    // -j stores the name without its folder, -X leaves out the Unix extra fields (made once with
    // them, once without).
    RunTool({"zip", "-q", "-j", (dir / "zip-deflated.zip").string(), source});
    RunTool({"zip", "-q", "-j", "-X", "-9", (dir / "zip-plain.zip").string(), source});
    RunTool({"zip", "-q", "-j", "-0", (dir / "zip-stored.zip").string(), source});
    RunTool({"python3", "-c", kPythonWriters, dir.path().string(), source});
    for (const char* name : {"zip-deflated.zip", "zip-plain.zip", "zip-stored.zip", "python-deflated.zip",
                             "python-stored.zip", "python-comment.zip", "python-zip64.zip",
                             "python-unseekable.zip"}) {
        EXPECT_EQ(ReadMember(dir / name, content.size()), content) << name;
    }
    // An archive of the folder holding the file: the right member, but not alone.
    RunTool({"zip", "-q", "-j", (dir / "two.zip").string(), source, (dir / "zip-plain.zip").string()});
    EXPECT_FALSE(ReadMember(dir / "two.zip", content.size()));
}

// Python checks every member's CRC-32 (testzip), the name, the time and the content.
constexpr const char* kPythonReader = R"(
import sys, zipfile
archive, source = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as z:
    assert z.testzip() is None
    [info] = z.infolist()
    assert info.filename == 'content', info.filename
    assert info.date_time == (1980, 1, 1, 0, 0, 0), info.date_time
    assert info.compress_type == zipfile.ZIP_DEFLATED
    assert z.read('content') == open(source, 'rb').read()
)";

TEST(ZipMemberPeerTest, OtherToolsReadWrittenArchives) {
    TempDir dir;
    for (const std::string& content : {std::string(), MixedContent()}) {
        WriteFile(dir / "source", content);
        // The usual layout, and every field that can take a zip64 form in that form.
        for (const uint64_t zip64_from : {ZipWriteOptions{}.zip64_from, uint64_t{0}}) {
            WriteZipMember(dir / "source", dir / "copy.zip", {zip64_from});
            RunTool({"unzip", "-t", "-q", (dir / "copy.zip").string()});
            RunTool({"python3", "-c", kPythonReader, (dir / "copy.zip").string(), (dir / "source").string()});
        }
    }
}

}  // namespace
}  // namespace Tav::Launcher
