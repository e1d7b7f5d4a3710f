// ComHandler: one WebView2 completion or event handler as a small COM object of the launcher's own
// (MSVC's WRL, with its Callback, is not part of MinGW-w64). It forwards Invoke to a function and
// counts its references: Make hands out the first one, WebView2 takes its own with AddRef and drops
// them with Release, and the last Release deletes the object.
//
// Threads: WebView2 calls handlers on the UI thread; the count is atomic all the same, as COM asks.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "window/web_view2_sdk_win.h"

namespace Tav::Launcher {

// COM interfaces have no virtual destructor by design: an object is deleted only by its own
// Release, never through an interface pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename Interface, typename... Args>
class ComHandler final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;

    // A new handler with one reference, which the caller owns (release it once it has been
    // handed to WebView2, which keeps its own).
    [[nodiscard]] static Interface* Make(Function function) { return new ComHandler(std::move(function)); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(Interface))) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

private:
    explicit ComHandler(Function function) : function_(std::move(function)) {}
    ~ComHandler() = default;

    std::atomic<ULONG> references_{1};
    Function function_;
};
#pragma GCC diagnostic pop

// The handlers the launcher window hands to WebView2.
using EnvironmentCompletedHandler =
    ComHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompletedHandler =
    ComHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using WebResourceRequestedHandler =
    ComHandler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
               ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStartingHandler =
    ComHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequestedHandler =
    ComHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using PermissionRequestedHandler =
    ComHandler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
               ICoreWebView2PermissionRequestedEventArgs*>;
using WebMessageReceivedHandler =
    ComHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;

// Holds one counted reference to a COM object and releases it when replaced or destroyed.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller owns.
    explicit ComRef(T* owned) : object_(owned) {}
    ~ComRef() { Reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            Reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }

    // Keeps a new reference of `object` (AddRef), releasing the one held before.
    void Share(T* object) {
        if (object != nullptr) {
            object->AddRef();
        }
        Reset();
        object_ = object;
    }
    void Reset() {
        if (T* old = std::exchange(object_, nullptr)) {
            old->Release();
        }
    }
    // For out-parameters: releases what is held and gives the slot to fill.
    [[nodiscard]] T** Put() {
        Reset();
        return &object_;
    }
    // The interface `U` of the object (QueryInterface), or an empty reference.
    template <typename U>
    [[nodiscard]] ComRef<U> As() const {
        ComRef<U> other;
        if (object_ != nullptr) {
            (void)object_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(other.Put()));
        }
        return other;
    }
    [[nodiscard]] T* Get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace Tav::Launcher
