// The page files as the Linux web view is handed them: the response to one request on the page's
// custom scheme (PageOrigin), with the status, content type and headers of AnswerPageRequest.
// Linux only (the Windows twin, page_resources_win.h, hands WebView2 a memory stream).
//
// Threads: the UI thread (WebKitGTK calls the scheme's handler there).
#pragma once

#include <webkit2/webkit2.h>

#include <span>

#include "window/page_resources.h"

namespace Tav::Launcher {

// Answers a request on the page's scheme from `pages` (AnswerPageRequest): status, content type
// and the answer's headers, or a real 404. May throw (the window guards it).
void FinishPageRequest(WebKitURISchemeRequest* request, std::span<const PageResource> pages);

}  // namespace Tav::Launcher
