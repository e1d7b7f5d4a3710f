/*
 * Parses, writes and queries build manifests: a header, then lines of a 64-digit lowercase digest,
 * a tab, a decimal size, a tab and a relative path. ParseManifest rejects the whole text at the
 * first bad line, requires paths in strictly increasing byte order and refuses two paths that
 * differ only in ASCII letter case, using a set of views into the text hashed and compared with
 * letters folded. FindEntry and ListsPathBeneath binary-search on that order, and the path checks
 * refuse components that Windows would treat specially.
 */
#include "formats/manifest.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_set>

#include "core/text.h"

namespace Tav::Launcher {
namespace {

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsLowerHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Control bytes and the characters Windows forbids in names are refused; bytes 0x80 and above
// pass, so UTF-8 names are allowed.
bool IsForbiddenPathByte(unsigned char c) {
    if (c < 0x20) {
        return true;
    }
    switch (c) {
        case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return false;
    }
}

bool IsSafeComponent(std::string_view component) {
    // An empty component comes from a doubled slash, as in "a//b".
    if (component.empty() || component == "." || component == "..") {
        return false;
    }
    // Windows drops a trailing dot or blank from a name, so "a." would reach the file "a".
    const char last = component.back();
    if (last == '.' || last == ' ') {
        return false;
    }
    return !IsReservedDeviceName(component);
}

// Hashing and equality with ASCII letters folded, so the case check needs no folded copies: the
// set holds views of the paths inside the text being parsed.
// (Not noexcept on purpose: the standard library then stores each node's hash instead of hashing
// the paths again while it walks a bucket.)
struct FoldedHash {
    size_t operator()(std::string_view text) const {
        // FNV-1a with the 64-bit offset basis and prime; folding each byte before mixing makes "A"
        // and "a" hash alike, as FoldedEqual requires.
        uint64_t hash = 14695981039346656037u;  // FNV-1a
        for (char c : text) {
            hash = (hash ^ static_cast<unsigned char>(FoldAscii(c))) * 1099511628211u;
        }
        return static_cast<size_t>(hash);
    }
};

struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (FoldAscii(a[i]) != FoldAscii(b[i])) {
                return false;
            }
        }
        return true;
    }
};

bool IsDigest(std::string_view field) {
    return field.size() == 64 && std::all_of(field.begin(), field.end(), IsLowerHexDigit);
}

}  // namespace

bool IsReservedDeviceName(std::string_view component) {
    // The stem is the text before the first dot with trailing blanks removed, so "CON .txt" and
    // "nul.tar.gz" both reduce to a reserved name.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    // The longest reserved names ("conout$", "com" + a two-byte superscript) have 7 or 5 bytes.
    if (stem.size() < 3 || stem.size() > 7) {
        return false;
    }
    // The size check above guarantees the stem fits these 7 bytes.
    char folded[7];
    for (size_t i = 0; i < stem.size(); ++i) {
        folded[i] = FoldAscii(stem[i]);
    }
    const std::string_view name(folded, stem.size());
    if (name == "con" || name == "prn" || name == "aux" || name == "nul" || name == "conin$" || name == "conout$") {
        return true;
    }
    if (!name.starts_with("com") && !name.starts_with("lpt")) {
        return false;
    }
    // "LPT9" leaves "9" and is reserved; "com0" and "com10" are not.
    const std::string_view number = name.substr(3);
    if (number.size() == 1) {
        return number[0] >= '1' && number[0] <= '9';
    }
    // Windows also treats the superscript digits one, two and three as port numbers.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool IsSafeRelativePath(std::string_view path) {
    // A leading slash would make the path absolute.
    if (path.empty() || path.front() == '/' || path.back() == '/') {
        return false;
    }
    for (char c : path) {
        if (IsForbiddenPathByte(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // Walks the components between slashes: "a/b" checks "a", then finds no further slash and
    // checks "b".
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!IsSafeComponent(component)) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::optional<std::vector<ManifestEntry>> ParseManifest(std::string_view text) {
    if (!text.starts_with(kManifestHeader)) {
        return std::nullopt;
    }
    std::vector<ManifestEntry> entries;
    // Paths seen so far, compared with letters folded: one hash lookup per entry keeps the case
    // check linear.
    std::unordered_set<std::string_view, FoldedHash, FoldedEqual> folded_paths;
    // Entry lines are about a hundred bytes long; sizing the table once avoids most rehashing.
    folded_paths.reserve(text.size() / 100);
    size_t pos = kManifestHeader.size();
    // Text that is only the header gives an empty list.
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? text.size() : lf;
        const std::string_view line = text.substr(pos, end - pos);
        // An empty line (including a second LF at the very end) rejects the text.
        const size_t tab1 = line.find('\t');
        if (tab1 == std::string_view::npos) {
            return std::nullopt;
        }
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view digest = line.substr(0, tab1);
        const std::string_view size_field = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string_view path = line.substr(tab2 + 1);
        if (!IsDigest(digest)) {
            return std::nullopt;
        }
        const std::optional<uint64_t> size = ParseDecimalU64(size_field);
        if (!size || !IsSafeRelativePath(path)) {
            return std::nullopt;
        }
        // Byte order, checked strictly, refuses exact duplicates as well; uppercase sorts before
        // lowercase, so "B" may precede "a".
        if (!entries.empty() && !(std::string_view(entries.back().path) < path)) {
            return std::nullopt;
        }
        // Catches case-only duplicates that the order check lets through, such as "Data/x"
        // followed by "data/x"; the set stores views into `text`, so no path is copied for it.
        if (!folded_paths.insert(path).second) {
            return std::nullopt;
        }
        entries.push_back(ManifestEntry{std::string(path), *size, std::string(digest)});
        // A last line without a final LF is accepted.
        if (lf == std::string_view::npos) {
            break;
        }
        pos = lf + 1;
        // One trailing LF ends the text cleanly; a second would start an empty line that fails the
        // tab search.
        if (pos == text.size()) {
            break;
        }
    }
    return entries;
}

std::string WriteManifest(const std::vector<ManifestEntry>& entries) {
    std::string text(kManifestHeader);
    for (const ManifestEntry& entry : entries) {
        text += entry.sha256;
        text += '\t';
        char digits[24];
        // The largest uint64_t has 20 decimal digits, so 24 bytes always suffice.
        const auto result = std::to_chars(digits, digits + sizeof digits, entry.size);
        text.append(digits, result.ptr);
        text += '\t';
        text += entry.path;
        text += '\n';
    }
    return text;
}

const ManifestEntry* FindEntry(const std::vector<ManifestEntry>& manifest, std::string_view path) {
    // Relies on the byte order that ParseManifest enforces; an unsorted vector gives wrong
    // answers.
    const auto it = std::lower_bound(
        manifest.begin(), manifest.end(), path,
        [](const ManifestEntry& entry, std::string_view wanted) { return std::string_view(entry.path) < wanted; });
    if (it == manifest.end() || it->path != path) {
        return nullptr;
    }
    return &*it;
}

bool ListsPathBeneath(const std::vector<ManifestEntry>& manifest, std::string_view folder) {
    // The appended '/' keeps "data" from matching "database/x"; lower_bound lands on the first
    // path not below "data/", and only a path beneath the folder starts with that prefix.
    const std::string prefix = std::string(folder) + '/';
    const auto it = std::lower_bound(
        manifest.begin(), manifest.end(), std::string_view(prefix),
        [](const ManifestEntry& entry, std::string_view wanted) { return std::string_view(entry.path) < wanted; });
    return it != manifest.end() && it->path.starts_with(prefix);
}

uint64_t TotalSize(const std::vector<ManifestEntry>& manifest) {
    uint64_t total = 0;
    for (const ManifestEntry& entry : manifest) {
        total += entry.size;
    }
    return total;
}

bool HasPossibleSizes(const std::vector<ManifestEntry>& manifest) {
    uint64_t total = 0;
    for (const ManifestEntry& entry : manifest) {
        // __builtin_add_overflow returns true when the sum does not fit in uint64_t, so an
        // overflowing total fails like an oversized entry.
        if (entry.size > kLargestFileSize || __builtin_add_overflow(total, entry.size, &total)) {
            return false;
        }
    }
    return true;
}

// Reports the first entry whose leading folder names another entry's file, compared with letters
// folded: with "a" and "A/b" it returns ("a", "A/b").
std::optional<std::pair<std::string, std::string>> FindPathBeneathFile(const std::vector<ManifestEntry>& manifest) {
    std::unordered_set<std::string_view, FoldedHash, FoldedEqual> files;
    files.reserve(manifest.size());
    for (const ManifestEntry& entry : manifest) {
        files.insert(entry.path);
    }
    for (const ManifestEntry& entry : manifest) {
        const std::string_view path = entry.path;
        // Each slash ends one prefix: "x/y/z" looks up "x", then "x/y".
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            const auto file = files.find(path.substr(0, slash));
            if (file != files.end()) {
                return std::make_pair(std::string(*file), entry.path);
            }
        }
    }
    return std::nullopt;
}

bool NamesLauncherFolder(std::string_view path) {
    // Without a slash, the whole path counts as the first component; letters are folded before
    // comparing with kLauncherFolder.
    const std::string_view first = path.substr(0, path.find('/'));
    if (first.size() != kLauncherFolder.size()) return false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        char c = first[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kLauncherFolder[i]) return false;
    }
    return true;
}

}  // namespace Tav::Launcher
