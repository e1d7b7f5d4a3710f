// The zip archives of zipped copies, on libzip.
#include "patching/zip_archive.h"

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "patching/input_file.h"

namespace Tav::Launcher {
namespace {

// Deflate level of published zip copies.
constexpr int kZipLevel = 6;
// The DOS "folder" attribute bit in a member's external attributes.
constexpr uint32_t kDosFolderAttribute = 0x10;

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace Tav::Launcher
