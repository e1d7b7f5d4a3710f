#include "game/registry_store_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "core/home_folder.h"
#include "core/text.h"

namespace Tav::Launcher {

namespace {

constexpr std::string_view kFileName = "options.ini";
// One fixed name is enough: writers hold the folder's lock while they use it, and a leftover
// from a crash is simply truncated by the next write.
constexpr std::string_view kTemporaryName = "options.ini.tmp";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Registry key and value names ignore case; so do the section and value names here.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A section or value name that the file format can hold and read back unchanged.
bool IsStorableName(std::string_view name, std::string_view forbidden) {
    if (name.empty() || Trim(name).size() != name.size() || name.front() == '[') {
        return false;
    }
    for (char c : name) {
        if (c == '\n' || c == '\r' || c == '\0' || forbidden.find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Exactly what the registry gives for a REG_DWORD: a number that fits in 32 bits. Anything else
// is data of another shape and counts as absent.
std::optional<uint32_t> ParseNumber(std::string_view text) {
    const std::optional<uint64_t> value = ParseDecimalU64(text);
    if (!value || *value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

std::vector<std::string> SplitLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Where a value is, or where it would go, in the lines of one file.
struct Location {
    std::optional<size_t> valueLine;   // the first matching value line
    std::optional<size_t> sectionEnd;  // after the last non-blank line of the first section
};

Location Find(const std::vector<std::string>& lines, std::string_view subkey,
              std::string_view valueName) {
    Location found;
    bool inSection = false;
    bool firstSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = Trim(lines[i]);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            inSection = SameName(Trim(line.substr(1, line.size() - 2)), subkey);
            firstSection = inSection && !found.sectionEnd;
            if (firstSection) {
                found.sectionEnd = i + 1;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (firstSection && !line.empty()) {
            found.sectionEnd = i + 1;
        }
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos && SameName(Trim(line.substr(0, equals)), valueName)) {
            found.valueLine = i;
            return found;
        }
    }
    return found;
}

// Reads the whole file. A missing file reads as empty; any other failure gives nothing.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return content;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t done = write(fd, data.data(), data.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(done));
    }
    return true;
}

// Closes a descriptor when it goes out of scope; closing the folder also drops its lock.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

IniRegistryStore::IniRegistryStore(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path IniRegistryStore::DefaultConfigRoot() {
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (const char* config = std::getenv("XDG_CONFIG_HOME");
        config != nullptr && config[0] == '/') {
        return config;
    }
    if (const std::filesystem::path home = HomeFolder(); !home.empty()) {
        return home / ".config";
    }
    return {};
}

std::filesystem::path IniRegistryStore::FileFor(std::string_view keyPath) const {
    if (root_.empty()) {
        return {};
    }
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = keyPath.find('\\', start);
        parts.push_back(keyPath.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (!parts.empty() && SameName(parts.front(), "SOFTWARE")) {
        parts.erase(parts.begin());
    }
    if (parts.empty()) {
        return {};
    }
    std::filesystem::path file = root_;
    for (std::string_view part : parts) {
        // A key path part is one folder, never a way out of the root.
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
            return {};
        }
        file /= part;
    }
    return file / kFileName;
}

std::optional<uint32_t> IniRegistryStore::ReadNumber(std::string_view keyPath,
                                                     std::string_view subkey,
                                                     std::string_view valueName) {
    const std::filesystem::path file = FileFor(keyPath);
    if (file.empty()) {
        return std::nullopt;
    }
    const std::optional<std::string> content = ReadWholeFile(file);
    if (!content) {
        return std::nullopt;
    }
    const std::vector<std::string> lines = SplitLines(*content);
    const Location location = Find(lines, subkey, valueName);
    if (!location.valueLine) {
        return std::nullopt;
    }
    const std::string_view line = Trim(lines[*location.valueLine]);
    return ParseNumber(Trim(line.substr(line.find('=') + 1)));
}

bool IniRegistryStore::WriteNumber(std::string_view keyPath, std::string_view subkey,
                                   std::string_view valueName, uint32_t value) {
    const std::filesystem::path file = FileFor(keyPath);
    if (file.empty() || !IsStorableName(subkey, "[]") || !IsStorableName(valueName, "=")) {
        return false;
    }
    const std::filesystem::path folder = file.parent_path();

    // 1. The folder, as RegCreateKeyEx creates missing keys.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return false;
    }

    // 2. Lock the folder, so that a second writer cannot replace the file between our read and
    //    our rename and drop the value we keep.
    const FileDescriptor folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) {
        return false;
    }
    while (flock(folderFd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }

    // 3. Read what is there; a file we cannot read is never overwritten, or its values would be
    //    lost.
    const std::optional<std::string> content = ReadWholeFile(file);
    if (!content) {
        return false;
    }

    // 4. Change the one line, or add it to its section, or add the section.
    std::vector<std::string> lines = SplitLines(*content);
    const std::string entry = std::string(valueName) + "=" + std::to_string(value);
    const Location location = Find(lines, subkey, valueName);
    if (location.valueLine) {
        lines[*location.valueLine] = entry;
    } else if (location.sectionEnd) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*location.sectionEnd), entry);
    } else {
        if (!lines.empty() && !Trim(lines.back()).empty()) {
            lines.emplace_back();
        }
        lines.push_back("[" + std::string(subkey) + "]");
        lines.push_back(entry);
    }
    std::string updated;
    for (const std::string& line : lines) {
        updated += line;
        updated += '\n';
    }

    // 5. Write the temporary file and flush it to disk, so that the rename never exposes a file
    //    whose data has not reached the disk yet.
    const std::filesystem::path temporary = folder / kTemporaryName;
    {
        const FileDescriptor out(
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.get() < 0) {
            return false;
        }
        if (!WriteAll(out.get(), updated) || fsync(out.get()) != 0) {
            unlink(temporary.c_str());
            return false;
        }
    }

    // 6. Replace the file in one step; readers see the old file or the new one, never a part.
    if (rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    // The new name is durable once the folder is flushed; the value is written either way.
    (void)fsync(folderFd.get());
    return true;
}

}  // namespace Tav::Launcher
