// The launcher page's files as served from inside the executable: the table of resource paths
// and ids, request lookup, content types, the Content-Security-Policy and the response for one
// request. The web view host (the window) calls these on the UI thread; everything here is
// stateless and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// One file of the page: its path under the page origin (relative, "/" between folders, no
// leading "/") and the id of the resource that holds its bytes.
struct PageResource {
    std::u16string_view path;
    int id = 0;

    friend bool operator==(const PageResource&, const PageResource&) = default;
};

// The page's 34 files with consecutive ids. The build embeds exactly these files from the
// built page (Client/ClientLoader/page/dist); window/CMakeLists.txt lists the same paths.
inline constexpr std::array<PageResource, 34> kPageResources{{
    {u"assets/index.css", 5001},
    {u"assets/index.js", 5002},
    {u"assets/inter-latin-400-normal.woff", 5003},
    {u"assets/inter-latin-400-normal.woff2", 5004},
    {u"assets/inter-latin-500-normal.woff", 5005},
    {u"assets/inter-latin-500-normal.woff2", 5006},
    {u"assets/inter-latin-600-normal.woff", 5007},
    {u"assets/inter-latin-600-normal.woff2", 5008},
    {u"assets/inter-latin-700-normal.woff", 5009},
    {u"assets/inter-latin-700-normal.woff2", 5010},
    {u"assets/inter-latin-ext-400-normal.woff", 5011},
    {u"assets/inter-latin-ext-400-normal.woff2", 5012},
    {u"assets/inter-latin-ext-500-normal.woff", 5013},
    {u"assets/inter-latin-ext-500-normal.woff2", 5014},
    {u"assets/inter-latin-ext-600-normal.woff", 5015},
    {u"assets/inter-latin-ext-600-normal.woff2", 5016},
    {u"assets/inter-latin-ext-700-normal.woff", 5017},
    {u"assets/inter-latin-ext-700-normal.woff2", 5018},
    {u"assets/orbitron-latin-500-normal.woff", 5019},
    {u"assets/orbitron-latin-500-normal.woff2", 5020},
    {u"assets/orbitron-latin-600-normal.woff", 5021},
    {u"assets/orbitron-latin-600-normal.woff2", 5022},
    {u"assets/orbitron-latin-700-normal.woff", 5023},
    {u"assets/orbitron-latin-700-normal.woff2", 5024},
    {u"backgrounds/bg1.jpg", 5025},
    {u"communityIcons/communityA.ico", 5026},
    {u"communityIcons/communityB.ico", 5027},
    {u"index.html", 5028},
    {u"shopitems/ShopItem1.jpeg", 5029},
    {u"shopitems/ShopItem2.jpeg", 5030},
    {u"shopitems/ShopItem3.png", 5031},
    {u"shopitems/ShopItem4.jpeg", 5032},
    {u"shopitems/ShopItem5.png", 5033},
    {u"shopitems/ShopItem6.jpeg", 5034},
}};

// The page origin: scheme, the private host and "/". Every request under it is answered from
// the table; nothing else is. Defined per platform (the Linux web view uses a custom scheme).
[[nodiscard]] std::u16string_view PageOrigin();

// The row whose path equals the request's resource path: the text after the origin, cut at
// the first "?" or "#", with "" meaning "index.html". Exact and case-sensitive; no
// percent-decoding. Nothing when the URI is not under the origin or no row matches.
[[nodiscard]] std::optional<PageResource> FindPageResource(std::span<const PageResource> table,
                                                           std::u16string_view uri);

// The Content-Type for a path, from its last "." on, compared in lower case;
// "application/octet-stream" for anything unknown.
[[nodiscard]] std::string_view MimeTypeFor(std::u16string_view path);

// The policy sent with every page file: scripts, fonts and requests only from the page's own
// origin, pictures also from data: and any HTTPS host, frames only from the privacy-enhanced
// embedding host of the video site whose player the news panel shows.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "frame-src https://www.youtube-nocookie.com; font-src 'self'; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'";

// A resource's bytes by id, or nothing when the executable holds no such resource. The bytes
// live in the executable image for the whole process; a span never owns them.
using PageBytes = std::span<const std::uint8_t>;
using PageBytesLookup = std::function<std::optional<PageBytes>(int id)>;

// The page files embedded in this executable (the Linux stand-in for FindResourceW,
// LoadResource, LockResource and SizeofResource). Defined by a source the build generates from
// the built page.
[[nodiscard]] std::optional<PageBytes> PageResourceBytes(int id);

// The answer to one request under the page origin.
struct PageResponse {
    int status = 404;
    std::string_view reason = "Not Found";
    std::string_view contentType;  // empty for 404
    // "Content-Type: <type>\r\nContent-Security-Policy: <policy>" for 200; empty for 404.
    std::string headers;
    PageBytes body;  // the resource's bytes, not copied; empty for 404
};

// 200 with the file's bytes and the two headers when the URI names a table row whose bytes
// `lookup` has; 404 "Not Found" without content or headers otherwise (so a row missing from
// the executable is never served as an empty page).
[[nodiscard]] PageResponse AnswerPageRequest(std::span<const PageResource> table,
                                             std::u16string_view uri,
                                             const PageBytesLookup& lookup);

}  // namespace Tav::Launcher
