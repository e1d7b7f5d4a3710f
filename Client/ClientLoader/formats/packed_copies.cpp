#include "formats/packed_copies.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "core/file_system_error.h"
#include "core/text.h"
#include "formats/file_hash.h"
#include "formats/input_file.h"
#include "formats/sha256.h"
#include "formats/xpress_huffman.h"
#include "formats/zip_member.h"

namespace Tav::Launcher {
namespace {

constexpr CopyKindTraits kZipped{"zipped.txt", "tav-zipped 1\n", "zipped/", ".zip", ".zip.part"};
constexpr CopyKindTraits kPacked{"packed.txt", "tav-packed 1\n", "packed/", ".xpress", ".xpress.part"};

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

bool UnpackZipped(const std::filesystem::path& copy, const std::filesystem::path& target, uint64_t expected_size,
                  std::string_view expected_sha256) {
    const std::vector<uint8_t> bytes = ReadWholeFile(copy);
    if (expected_size > kMaxUnpackedSize) {
        return false;
    }
    const std::optional<std::vector<uint8_t>> content = ReadZipMember(bytes, expected_size);
    if (!content) {
        return false;
    }
    return WriteFileIfHash(target, *content, expected_sha256);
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
        WriteZipMember(source, copy);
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
