// PostGate: how a worker thread posts its result so that its owner can stop it for good.
//
// A worker checks "am I stopped?" and then posts; without a lock, the owner's stop can land
// between the two, and a result arrives after the owner said it would not. The gate makes the
// check and the post one step, and closing the gate waits for a post in progress: once Close has
// returned, nothing more is posted through this gate. A post that got in before still arrives;
// the controller drops results it no longer waits for.
//
// Threads: Post from any thread (the worker); Close from any thread (the owner), any number of
// times. The gate must outlive every call; owners share it with their workers through a
// shared_ptr when a worker may outlive the owner's interest in it.
#pragma once

#include <mutex>

#include "core/event_loop.h"

namespace Tav::Launcher {

class PostGate {
public:
    // Posts (sink, event) through `loop` unless the gate is closed; true when it posted.
    bool Post(EventLoop& loop, IEventSink& sink, LauncherEvent event);

    // Closes the gate, waiting for a post in progress to finish.
    void Close();

    [[nodiscard]] bool closed() const;

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace Tav::Launcher
