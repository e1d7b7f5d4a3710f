#include <windows.h>

#include <shlwapi.h>

#include <limits>

#include "window/page_resources.h"
#include "window/page_resources_win.h"

namespace Tav::Launcher {

// The files are RCDATA resources of the executable (the build links the generated resource
// script into each executable that serves the page). A loaded resource stays mapped with the
// executable's image for the whole process, so the span may point straight into it.
std::optional<PageBytes> PageResourceBytes(int id) {
    if (id <= 0 || id > 0xFFFF) {
        return std::nullopt;  // not an integer resource name
    }
    const HRSRC resource = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_RCDATA);
    if (resource == nullptr) {
        return std::nullopt;
    }
    const HGLOBAL loaded = ::LoadResource(nullptr, resource);
    if (loaded == nullptr) {
        return std::nullopt;
    }
    const void* data = ::LockResource(loaded);
    const DWORD size = ::SizeofResource(nullptr, resource);
    if (data == nullptr) {
        return std::nullopt;
    }
    return PageBytes(static_cast<const std::uint8_t*>(data), size);
}

IStream* OpenPageStream(PageBytes bytes) {
    // The stream takes a 32-bit size; a page file is far smaller, and a resource cannot be larger.
    if (bytes.size() > std::numeric_limits<UINT>::max()) {
        return nullptr;
    }
    return ::SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
}

}  // namespace Tav::Launcher
