#include "window/page_resources_posix.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.h"

namespace Tav::Launcher {

void FinishPageRequest(WebKitURISchemeRequest* request, std::span<const PageResource> pages) {
    // The resource table speaks UTF-16 and answers with header text in the form of the Windows
    // web view ("Name: value" lines joined by CR LF); WebKit takes UTF-8 and a set of separate
    // headers.
    const std::u16string uri = Utf8ToWide(webkit_uri_scheme_request_get_uri(request));
    const PageResponse answer =
        AnswerPageRequest(pages, uri, [](int id) { return PageResourceBytes(id); });
    GInputStream* body =
        g_memory_input_stream_new_from_data(answer.body.data(), answer.body.size(), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(body, static_cast<gint64>(answer.body.size()));
    g_object_unref(body);
    webkit_uri_scheme_response_set_status(response, answer.status, std::string(answer.reason).c_str());
    if (!answer.contentType.empty()) {
        webkit_uri_scheme_response_set_content_type(response, std::string(answer.contentType).c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string_view lines = answer.headers;
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.find("\r\n"), lines.size());
        const std::string_view line = lines.substr(0, end);
        const std::size_t colon = line.find(": ");
        if (colon != std::string_view::npos) {
            soup_message_headers_append(headers, std::string(line.substr(0, colon)).c_str(),
                                        std::string(line.substr(colon + 2)).c_str());
        }
        lines.remove_prefix(std::min(end + 2, lines.size()));
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace Tav::Launcher
