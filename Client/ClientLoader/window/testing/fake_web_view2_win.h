// A test double of the WebView2 runtime's objects (environment, controller, web view, settings,
// event arguments, requests and responses), built on the official interfaces of WebView2.h and
// handed to WebViewWindow where the loader's CreateCoreWebView2EnvironmentWithOptions would be.
//
// Each fake is a COM object whose table of virtual functions the test fills itself: a slot is
// found from the interface's own member pointer (SlotOf), and every slot not filled answers
// E_NOTIMPL, so the double implements only what the window calls and fails loudly on anything
// else (the window checks the results it depends on). This relies on the Windows x64 calling
// convention (one convention, the caller cleans up) and on GCC's representation of a pointer to
// a virtual member function (1 + the byte offset of its slot); a static_assert pins the latter.
//
// Threads: the test's thread (the window's UI thread).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "window/web_view2_sdk_win.h"

namespace Tav::Launcher::Testing {

// The slot of a virtual member function in its interface's table.
template <typename Member>
std::size_t SlotOf(Member member) {
    struct Raw {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(Member) == sizeof(Raw), "a member pointer of GCC's Itanium ABI");
    Raw raw{};
    std::memcpy(&raw, &member, sizeof raw);
    return (raw.pointer - 1) / sizeof(void*);
}

// One fake COM object: its address is the interface pointer, so its first member is the table.
class FakeObject {
    void** table_;  // first: the object's address is an interface pointer

public:
    static constexpr std::size_t kSlots = 256;

    // A new object with one reference (the caller's), answering QueryInterface for IUnknown and
    // `iids`, with QueryInterface, AddRef and Release filled in.
    static FakeObject* Make(std::vector<IID> iids) { return new FakeObject(std::move(iids)); }

    template <typename Interface>
    Interface* As() {
        return reinterpret_cast<Interface*>(this);
    }
    // Fills the slot of `member` with `function`, whose first parameter is the FakeObject.
    template <typename Member, typename Function>
    void Set(Member member, Function* function) {
        slots_.at(SlotOf(member)) = reinterpret_cast<void*>(function);
    }
    // What the test keeps with the object (read in its functions through Of).
    std::function<void()> onRelease;
    void* owner = nullptr;
    [[nodiscard]] ULONG References() const { return references_; }

private:
    explicit FakeObject(std::vector<IID> iids) : table_(nullptr), iids_(std::move(iids)) {
        table_ = slots_.data();
        slots_.fill(reinterpret_cast<void*>(&NotImplemented));
        slots_[0] = reinterpret_cast<void*>(&QueryInterface);
        slots_[1] = reinterpret_cast<void*>(&AddRef);
        slots_[2] = reinterpret_cast<void*>(&Release);
    }
    ~FakeObject() {
        if (onRelease) onRelease();
    }

    static HRESULT STDMETHODCALLTYPE NotImplemented() { return E_NOTIMPL; }
    static HRESULT STDMETHODCALLTYPE QueryInterface(FakeObject* self, REFIID iid, void** object) {
        if (object == nullptr) return E_POINTER;
        bool known = IsEqualIID(iid, __uuidof(IUnknown));
        for (const IID& own : self->iids_) known = known || IsEqualIID(iid, own);
        if (!known) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = self;
        AddRef(self);
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE AddRef(FakeObject* self) { return ++self->references_; }
    static ULONG STDMETHODCALLTYPE Release(FakeObject* self) {
        const ULONG left = --self->references_;
        if (left == 0) delete self;
        return left;
    }

    std::array<void*, kSlots> slots_{};
    std::vector<IID> iids_;
    std::atomic<ULONG> references_{1};
};

// A copy of `text` that the callee frees with CoTaskMemFree, as WebView2's texts are.
inline LPWSTR CoTaskCopy(const std::wstring& text) {
    auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

}  // namespace Tav::Launcher::Testing
