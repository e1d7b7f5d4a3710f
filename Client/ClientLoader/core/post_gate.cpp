/*
 * Every call takes the one mutex, so a Post either completes loop.Post before Close sets closed_
 * or sees it set and posts nothing.
 */
#include "core/post_gate.h"

#include <utility>

namespace Tav::Launcher {

bool PostGate::Post(EventLoop& loop, IEventSink& sink, LauncherEvent event) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    loop.Post(sink, std::move(event));
    return true;
}

void PostGate::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool PostGate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace Tav::Launcher
