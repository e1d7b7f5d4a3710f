#include "app/interim_components.h"

#include "core/text.h"
#include "published/folder_published_files.h"

namespace Tav::Launcher {

namespace {

// "http://" or "https://" in any letter case: the rule by which a location names servers.
bool IsHttpLocation(std::string_view location) {
    auto startsWith = [&](std::string_view prefix) {
        if (location.size() < prefix.size()) {
            return false;
        }
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = location[i];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (c != prefix[i]) {
                return false;
            }
        }
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

}  // namespace

PublishLocation OpenPublishLocation(const std::string& location) {
    if (IsHttpLocation(location)) {
        return {nullptr, "This launcher build cannot download from " + DisplayUrl(location) +
                             ": it reads publish locations from folders only."};
    }
    // No error text goes with a folder source, so callers can tell the two cases apart by the
    // shared pointer alone.
    return {std::make_shared<FolderPublishedFiles>(PathFromUtf8(location)), {}};
}

RenameFunction GameFolderRename() {
    return PlainRename;
}

}  // namespace Tav::Launcher
