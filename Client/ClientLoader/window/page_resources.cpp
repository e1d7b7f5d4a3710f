/*
 * Serves the page's embedded files. AnswerPageRequest runs FindPageResource, the byte lookup,
 * MimeTypeFor and the two headers in turn, and any step that finds nothing returns the default
 * 404.
 */
#include "window/page_resources.h"

#include <algorithm>
#include <utility>

namespace Tav::Launcher {

std::optional<PageResource> FindPageResource(std::span<const PageResource> table,
                                             std::u16string_view uri) {
    const std::u16string_view origin = PageOrigin();
    if (!uri.starts_with(origin)) return std::nullopt;
    std::u16string_view path = uri.substr(origin.size());
    // Either find may return npos; the min of two npos values is npos, and substr keeps the whole
    // path. For example, "assets/index.js?v=2#x" becomes "assets/index.js", and "?x" becomes "",
    // which is served as index.html.
    path = path.substr(0, std::min(path.find(u'?'), path.find(u'#')));
    if (path.empty()) path = u"index.html";
    // A linear search, comparing each row's path projection against the cut path; the first equal
    // row wins.
    const auto row = std::ranges::find(table, path, &PageResource::path);
    if (row == table.end()) return std::nullopt;
    return *row;
}

std::string_view MimeTypeFor(std::u16string_view path) {
    static constexpr std::pair<std::u16string_view, std::string_view> kTypes[] = {
        {u".html", "text/html; charset=utf-8"},
        {u".js", "text/javascript; charset=utf-8"},
        {u".css", "text/css; charset=utf-8"},
        {u".json", "application/json"},
        {u".svg", "image/svg+xml"},
        {u".png", "image/png"},
        {u".jpg", "image/jpeg"},
        {u".jpeg", "image/jpeg"},
        {u".ico", "image/x-icon"},
        {u".woff2", "font/woff2"},
        {u".woff", "font/woff"},
    };
    constexpr std::string_view kDefault = "application/octet-stream";
    // The last dot decides, so "a.tar.woff2" gives ".woff2". A dot only in a folder, as in
    // "dir.x/file", yields ".x/file", which matches nothing and falls back to the default.
    const std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos) return kDefault;
    std::u16string extension(path.substr(dot));
    // Only ASCII letters are lowered, so ".JPG" becomes ".jpg" and maps to image/jpeg.
    for (char16_t& c : extension) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return type;
    }
    return kDefault;
}

PageResponse AnswerPageRequest(std::span<const PageResource> table, std::u16string_view uri,
                               const PageBytesLookup& lookup) {
    PageResponse response;
    const std::optional<PageResource> row = FindPageResource(table, uri);
    if (!row) return response;
    const std::optional<PageBytes> bytes = lookup(row->id);
    // A row whose bytes the executable lacks gets a 404, not an empty 200.
    if (!bytes) return response;
    response.status = 200;
    response.reason = "OK";
    response.contentType = MimeTypeFor(row->path);
    // The two lines are joined by CR LF, with no trailing CR LF after the policy.
    response.headers = "Content-Type: ";
    response.headers += response.contentType;
    response.headers += "\r\nContent-Security-Policy: ";
    response.headers += kContentSecurityPolicy;
    // The body is a span over the lookup's bytes, not a copy.
    response.body = *bytes;
    return response;
}

}  // namespace Tav::Launcher
