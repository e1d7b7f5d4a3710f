// The contract between the controller and its components. The controller holds one pointer to
// each interface and never calls a concrete component.
//
// Threads: every operation is called on the UI thread and returns at once; long work runs on a
// worker thread that the component owns. A component delivers events either directly, by calling
// the sink from inside the operation (UI thread), or from its worker only through
// EventLoop::Post, never by calling the sink on the worker thread. A component never calls a sink
// after its destructor has returned; its destructor stops its worker and waits for it, and a
// stopped worker delivers nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/build_version.h"
#include "core/launcher_event.h"
#include "core/launcher_types.h"
#include "core/launcher_view.h"

namespace Tav::Launcher {

// Receives events. Implemented by the controller.
class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void OnEvent(const LauncherEvent& event) = 0;
};

// The controller's single timer. Arming again replaces the pending timer; one TimerFired follows
// once the delay has passed unless the timer is armed again first.
class IClock {
public:
    virtual ~IClock() = default;
    virtual void StartTimer(int64_t delayMs, IEventSink& sink) = 0;
};

// Shows a view; called synchronously after every event the controller handles.
class IViewSink {
public:
    virtual ~IViewSink() = default;
    virtual void Show(const LauncherView& view) = 0;
};

class ISelfUpdater {
public:
    virtual ~ISelfUpdater() = default;
    // Exactly one of SelfUpdateReady, SelfUpdateNotNeeded or SelfUpdateCheckFailed follows.
    virtual void Check(IEventSink& sink) = 0;
    // Only after SelfUpdateReady. On success the launcher is replaced and restarted and no event
    // follows; on failure exactly one SelfUpdateFailed follows.
    virtual void Apply(IEventSink& sink) = 0;
};

class IRouterClient {
public:
    virtual ~IRouterClient() = default;
    // Exactly one RouterAnswered or RouterUnreachable carrying `checkId` follows, unless a newer
    // Check starts first: that abandons this one, whose result is never delivered.
    virtual void Check(uint64_t checkId, IEventSink& sink) = 0;
};

class IContentPatcher {
public:
    virtual ~IContentPatcher() = default;
    // Zero or more PatchProgress, then exactly one PatchSucceeded or PatchFailed.
    virtual void Update(const BuildVersion& target, IEventSink& sink) = 0;
    // As Update, after checking every installed file first.
    virtual void Repair(const BuildVersion& target, IEventSink& sink) = 0;
};

class IProcessLauncher {
public:
    virtual ~IProcessLauncher() = default;
    // Either LaunchFailed (directly), or GameStarted (directly) and later exactly one GameExited
    // (posted). `arguments` is the game's argument string, UTF-8.
    virtual void Launch(const std::string& arguments, IEventSink& sink) = 0;
};

// The game's options. Synchronous; never delivers events and never fails visibly.
class IClientSettings {
public:
    virtual ~IClientSettings() = default;
    virtual ClientOptions Load() = 0;
    virtual void Save(const ClientOptionsChange& change) = 0;
    virtual void SetGraphicsDetectPending(bool pending) = 0;
};

// Forwards every Show to the callable given at construction, synchronously.
class CallbackView final : public IViewSink {
public:
    explicit CallbackView(std::function<void(const LauncherView&)> show) : show_(std::move(show)) {}
    void Show(const LauncherView& view) override { show_(view); }

private:
    std::function<void(const LauncherView&)> show_;
};

// The self-updater used when no launcher release location is configured. Stateless.
class NoSelfUpdater final : public ISelfUpdater {
public:
    void Check(IEventSink& sink) override { sink.OnEvent(Events::SelfUpdateNotNeeded{}); }
    void Apply(IEventSink& sink) override {
        sink.OnEvent(Events::SelfUpdateFailed{"This launcher build cannot update itself."});
    }
};

}  // namespace Tav::Launcher
