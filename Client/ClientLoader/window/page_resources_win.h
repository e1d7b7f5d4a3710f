// The page files as the Windows web view is handed them: a read-only memory stream over a
// resource's bytes, for the response to one request. Windows only.
//
// Threads: any (the window calls it on the UI thread, where COM is initialised).
#pragma once

#include <objidl.h>

#include "window/page_resources.h"

namespace Tav::Launcher {

// A new stream (reference count 1, released by the caller) reading `bytes`, positioned at the
// start; nullptr when the system cannot make one.
[[nodiscard]] IStream* OpenPageStream(PageBytes bytes);

}  // namespace Tav::Launcher
