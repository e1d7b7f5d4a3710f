#include "patching/packed_copies.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "core/text.h"
#include "http/file_system_error.h"
#include "patching/file_hash.h"
#include "patching/input_file.h"
#include "patching/sha256.h"
#include "patching/xpress_huffman.h"

namespace Tav::Launcher {
namespace {

constexpr CopyKindTraits kZipped{"zipped.txt", "tav-zipped 1\n", "zipped/", ".zip", ".zip.part"};
constexpr CopyKindTraits kPacked{"packed.txt", "tav-packed 1\n", "packed/", ".xpress", ".xpress.part"};

// The one member every zipped copy holds.
constexpr std::string_view kMemberName = "content";
// Deflate level of published zip copies.
constexpr int kZipLevel = 6;
// The DOS "folder" attribute bit in a member's external attributes.
constexpr uint32_t kDosFolderAttribute = 0x10;

void CreateParentFolders(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            throw FileSystemError("create_directories", parent, error);
        }
    }
}

// Fills `bytes` from the file; a file that ends sooner than it said when opened is a read error:
// whatever was read is not the file.
void ReadExactly(InputFile& file, std::span<uint8_t> bytes, const std::filesystem::path& path) {
    size_t filled = 0;
    while (filled < bytes.size()) {
        const size_t got = file.Read(bytes.subspan(filled));
        if (got == 0) {
            throw std::runtime_error("cannot read " + PathForMessage(path));
        }
        filled += got;
    }
}

void RemoveIgnoringErrors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct MemberCloser {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};
struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

bool IsFolderMember(zip_t* archive, std::string_view name) {
    if (name.ends_with('/')) {
        return true;
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, 0, 0, &system, &attributes) != 0) {
        return true;
    }
    if ((attributes & kDosFolderAttribute) != 0) {
        return true;
    }
    return system == ZIP_OPSYS_UNIX && S_ISDIR(attributes >> 16);
}

// Extracts the one member "content" of exactly `expected_size` bytes, or nothing for any other
// layout and for corrupt data (the member's CRC-32 included).
std::optional<std::vector<uint8_t>> ExtractOnlyMember(std::span<const uint8_t> bytes, uint64_t expected_size) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFreer> source(
        zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
    zip_error_fini(&error);
    if (!source) {
        return std::nullopt;
    }
    // Consistency checks compare the central directory with each local header.
    zip_error_init(&error);
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!archive) {
        return std::nullopt;
    }
    source.release();  // the archive owns it now
    if (zip_get_num_entries(archive.get(), 0) != 1) {
        return std::nullopt;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), 0, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
        stat.name == nullptr || std::string_view(stat.name) != kMemberName || IsFolderMember(archive.get(), stat.name)) {
        return std::nullopt;
    }
    const zip_uint64_t needed = ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_COMP_METHOD | ZIP_STAT_SIZE;
    if ((stat.valid & needed) != needed || stat.encryption_method != ZIP_EM_NONE ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) || stat.size != expected_size) {
        return std::nullopt;
    }
    std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(archive.get(), 0, 0));
    if (!member) {
        return std::nullopt;
    }
    std::vector<uint8_t> content(expected_size);
    uint64_t filled = 0;
    while (filled < expected_size) {
        const zip_int64_t got = zip_fread(member.get(), content.data() + filled, expected_size - filled);
        if (got <= 0) {
            return std::nullopt;
        }
        filled += static_cast<uint64_t>(got);
    }
    // libzip checks the CRC-32 (and that no data is left) only when a read reaches the member's
    // end, so one more read must see that end cleanly.
    uint8_t extra = 0;
    if (zip_fread(member.get(), &extra, 1) != 0) {
        return std::nullopt;
    }
    return content;
}

bool UnpackZipped(const std::filesystem::path& copy, const std::filesystem::path& target, uint64_t expected_size,
                  std::string_view expected_sha256) {
    const std::vector<uint8_t> bytes = ReadWholeFile(copy);
    if (expected_size > kMaxUnpackedSize) {
        return false;
    }
    const std::optional<std::vector<uint8_t>> content = ExtractOnlyMember(bytes, expected_size);
    if (!content) {
        return false;
    }
    return WriteFileIfHash(target, *content, expected_sha256);
}

// A fixed modification time for the member, so that the same content always gives the same
// archive. libzip turns it into DOS time through localtime(), so the value is made from a local
// calendar time: the archive then reads 1980-01-01 00:00:00 in every time zone.
// Computed once: mktime reads the time zone settings, and doing that first under the static's
// guard keeps concurrent packers (the publisher's workers) from racing on their initialisation.
time_t FixedMemberTime() {
    static const time_t fixed = [] {
        std::tm calendar{};
        calendar.tm_year = 80;
        calendar.tm_mon = 0;
        calendar.tm_mday = 1;
        calendar.tm_isdst = -1;
        return std::mktime(&calendar);
    }();
    return fixed;
}

// libzip's callback for a member read from a InputFile: a plain stream that knows its size and
// has nothing else to tell (no times, no permissions: the archive's member is the same whatever
// the file's).
zip_int64_t ReadMember(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* file = static_cast<InputFile*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_READ:
            try {
                return static_cast<zip_int64_t>(file->Read(std::span<uint8_t>(static_cast<uint8_t*>(data), length)));
            } catch (const std::runtime_error&) {
                return -1;
            }
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) return -1;
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = file->Size();
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            if (length < 2 * sizeof(int)) return -1;
            static_cast<int*>(data)[0] = ZIP_ER_READ;
            static_cast<int*>(data)[1] = 0;
            return 2 * sizeof(int);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

// Zips `source` into the archive file `copy` as libzip streams it: neither the file nor the
// archive is ever held in memory whole.
void ZipFile(const std::filesystem::path& source, const std::filesystem::path& copy) {
    // The member's bytes come through a InputFile, read as libzip asks for them; it outlives
    // the archive.
    InputFile file(source);
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(copy.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) {
        throw std::runtime_error("cannot zip: libzip could not start an archive");
    }
    zip_source_t* member = zip_source_function(archive.get(), ReadMember, &file);
    zip_int64_t index = -1;
    if (member != nullptr) {
        index = zip_file_add(archive.get(), std::string(kMemberName).c_str(), member, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(member);
        }
    }
    if (index < 0 || zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kZipLevel) != 0 ||
        zip_file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), FixedMemberTime(), 0) != 0) {
        throw std::runtime_error("cannot zip: libzip could not add the member");
    }
    if (zip_close(archive.get()) != 0) {
        throw std::runtime_error("cannot zip: libzip could not finish the archive");
    }
    archive.release();  // zip_close freed it
}

bool UnpackPacked(const std::filesystem::path& copy, const std::filesystem::path& target, uint64_t expected_size,
                  std::string_view expected_sha256) {
    // 1. Too large to unpack in memory: refused before the copy is even read.
    if (expected_size > kMaxUnpackedSize) {
        return false;
    }
    const std::vector<uint8_t> bytes = ReadWholeFile(copy);
    // 2. One spare byte: a copy that unpacks to more than expected then fails the size test
    //    instead of being cut short to the expected size.
    std::vector<uint8_t> content(static_cast<size_t>(expected_size) + 1, 0);
    const std::optional<size_t> unpacked = XpressHuffmanDecompress(bytes, content);
    if (!unpacked || *unpacked != expected_size) {
        return false;
    }
    return WriteFileIfHash(target, std::span<const uint8_t>(content).first(static_cast<size_t>(expected_size)),
                           expected_sha256);
}

// The Compression API is given an output buffer of the source size plus 1 MiB and fails when the
// stream would not fit; the same bound holds here so both platforms publish the same copies.
constexpr size_t kPackHeadroom = 1048576;

// Packs `source` into `copy` one chunk at a time, so that the memory used stays at a few MiB
// however large the file is.
void PackStreaming(const std::filesystem::path& source, const std::filesystem::path& copy, std::string_view name) {
    InputFile in(source);
    XpressHuffmanEncoder encoder(in.Size());
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    const auto put = [&](std::span<const uint8_t> bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        written += bytes.size();
    };
    put(encoder.Header());
    std::vector<uint8_t> chunk(encoder.ChunkSize());
    for (uint64_t left = in.Size(); left > 0 && out;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        ReadExactly(in, std::span<uint8_t>(chunk).first(want), source);
        put(encoder.Chunk(std::span<const uint8_t>(chunk).first(want)));
        left -= want;
    }
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + PathForMessage(copy));
    }
    if (written > in.Size() + kPackHeadroom) {
        RemoveIgnoringErrors(copy);
        throw std::runtime_error("cannot pack " + std::string(name) + ": Compress failed");
    }
}

}  // namespace

const CopyKindTraits& TraitsOf(CopyKind kind) {
    return kind == CopyKind::packed ? kPacked : kZipped;
}

std::optional<std::vector<ManifestEntry>> ParseCopyIndex(CopyKind kind, std::string_view text) {
    const std::string_view header = TraitsOf(kind).index_header;
    if (!text.starts_with(header)) {
        return std::nullopt;
    }
    std::string manifest(kManifestHeader);
    manifest.append(text.substr(header.size()));
    return ParseManifest(manifest);
}

std::string WriteCopyIndex(CopyKind kind, const std::vector<ManifestEntry>& entries) {
    std::string text = WriteManifest(entries);
    text.replace(0, kManifestHeader.size(), TraitsOf(kind).index_header);
    return text;
}

std::string CopyPath(CopyKind kind, std::string_view file_path) {
    const CopyKindTraits& traits = TraitsOf(kind);
    std::string path(traits.folder);
    path += file_path;
    path += traits.extension;
    return path;
}

bool UnpackCopy(CopyKind kind, const std::filesystem::path& copy, const std::filesystem::path& target,
                uint64_t expected_size, std::string_view expected_sha256) {
    RemoveIgnoringErrors(target);
    if (kind == CopyKind::packed) {
        return UnpackPacked(copy, target, expected_size, expected_sha256);
    }
    return UnpackZipped(copy, target, expected_size, expected_sha256);
}

ManifestEntry PackFile(CopyKind kind, const std::filesystem::path& source, const std::filesystem::path& copy,
                       std::string_view name) {
    CreateParentFolders(copy);
    if (kind == CopyKind::packed) {
        PackStreaming(source, copy, name);
    } else {
        ZipFile(source, copy);
    }
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(copy, error);
    if (error) {
        throw FileSystemError("file_size", copy, error);
    }
    return ManifestEntry{std::string(name), size, HashFile(copy)};
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
    InputFile file(path);
    if (file.Size() > SIZE_MAX) {
        throw std::runtime_error("cannot read " + PathForMessage(path));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(file.Size()));
    ReadExactly(file, bytes, path);
    return bytes;
}

void WriteWholeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    CreateParentFolders(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        // Closing can still report a failed write-back; check it rather than lose it in the destructor.
        out.close();
    }
    if (!out) {
        throw std::runtime_error("cannot write " + PathForMessage(path));
    }
}

bool WriteFileIfHash(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                     std::string_view expected_sha256) {
    if (Sha256Digest(bytes) != expected_sha256) {
        return false;
    }
    WriteWholeFile(path, bytes);
    return true;
}

}  // namespace Tav::Launcher
