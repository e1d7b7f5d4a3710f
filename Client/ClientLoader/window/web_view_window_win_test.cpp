// WebViewWindow's side of the WebView2 control, through the seam: a test double of the runtime's
// objects (window/testing/fake_web_view2_win.h) handed in where the loader's function would be.
// The window itself is not created here (Wine without a display has no top-level windows): its
// handle stays null, which the control's side never depends on. The real loader is tried too: Wine
// has no WebView2 runtime, so it answers with the failure the player would see.
#include "window/web_view_window_win.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Testing/temp_dir.h"
#include "Testing/wine_desktop_win.h"
#include "core/text.h"
#include "window/com_handler_win.h"
#include "window/testing/fake_web_view2_win.h"
#include "window/web_view2_loader_win.h"

namespace Tav::Launcher {
namespace {

using Testing::FakeObject;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Turns UTF-8 into a std::wstring by way of the UTF-16 string that Utf8ToWide gives, copying unit
// for unit. On Windows wchar_t is 16 bits wide, so no unit changes.
std::wstring Wide(std::string_view utf8) {
    const std::u16string wide = Utf8ToWide(utf8);
    return std::wstring(wide.begin(), wide.end());
}

// The reverse of Wide. Texts the window hands to the double as wide strings are recorded as UTF-8,
// so that expectations can be written as plain narrow literals.
std::string Narrow(const std::wstring& wide) {
    return WideToUtf8(std::u16string(wide.begin(), wide.end()));
}

// "(0x" and eight upper-case hexadecimal digits, then ")", at the end (GoogleTest's regular
// expressions on Windows have no brackets or counts).
bool EndsWithCode(const std::string& text) {
    // The twelve characters are "(0x" (3), eight digits (8) and ")" (1). For example
    // "...(0x80070002)" passes, while "(0x8007000e)", with a lower-case digit, fails.
    if (text.size() < 12 || !text.ends_with(")")) return false;
    const std::string code = text.substr(text.size() - 12);
    if (!code.starts_with("(0x")) return false;
    // Only the eight characters between "(0x" and the closing ")" are checked, so lower-case
    // letters or any other character fail.
    return std::all_of(code.begin() + 3, code.end() - 1,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The text between a failure's message and its code. It ends in "(", so an expected failure text
// is message + kHint + the code + ")".
constexpr char kHint[] =
    "\n\nInstall it from https://developer.microsoft.com/microsoft-edge/webview2/ and start the "
    "launcher again.\n\n(";

// PageOrigin as a std::wstring. Expected URIs are built by appending a path, for example Origin()
// + L"index.html", or "*" for the resource filter.
std::wstring Origin() {
    const std::u16string_view origin = PageOrigin();
    return std::wstring(origin.begin(), origin.end());
}

// Everything the double records, and its objects.
struct FakeRuntime {
    // Each put_ on the settings object appends here, so ElementsAre checks both the values and the
    // order in which the window set them.
    std::vector<std::string> settings;  // "name=value" in the order of the calls
    std::wstring filter;
    // Stays -1 until AddWebResourceRequestedFilter is called, so a filter that was never added
    // cannot pass for context 0.
    int filterContext = -1;
    std::vector<std::wstring> navigated;
    std::vector<std::string> posted;  // PostWebMessageAsJson, as UTF-8
    std::optional<COREWEBVIEW2_COLOR> background;
    int boundsSet = 0;
    bool closed = false;
    // CreateCoreWebView2Controller keeps its handler and then returns this. A case can therefore
    // fail at the call itself, before any completion.
    HRESULT controllerCall = S_OK;  // what CreateCoreWebView2Controller returns

    // The handlers the window registers, each kept with a reference of its own (Share). A test
    // invokes them later, in the role of the runtime calling back.
    ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> environmentHandler;
    ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controllerHandler;
    ComRef<ICoreWebView2WebResourceRequestedEventHandler> resourceHandler;
    ComRef<ICoreWebView2NavigationStartingEventHandler> navigationHandler;
    ComRef<ICoreWebView2NewWindowRequestedEventHandler> newWindowHandler;
    ComRef<ICoreWebView2PermissionRequestedEventHandler> permissionHandler;
    ComRef<ICoreWebView2WebMessageReceivedEventHandler> messageHandler;

    // One per CreateWebResourceResponse call, holding the arguments and the bytes drained from the
    // content stream.
    struct Response {
        int status = 0;
        std::wstring reason;
        std::wstring headers;
        std::optional<std::string> body;  // nothing: no stream
    };
    std::vector<Response> responses;

    // Each holds the single reference FakeObject::Make gave it. The destructor gives it back.
    FakeObject* environment = nullptr;
    FakeObject* controller = nullptr;
    FakeObject* webView = nullptr;
    FakeObject* settingsObject = nullptr;

    // Every object's owner points back to this runtime. The captureless lambdas below, turned into
    // plain function pointers by the unary +, find their runtime through Of(self).
    FakeRuntime() {
        environment = FakeObject::Make({__uuidof(ICoreWebView2Environment)});
        // The controller also answers ICoreWebView2Controller2, so a query for it succeeds and
        // put_DefaultBackgroundColor can be recorded.
        controller = FakeObject::Make({__uuidof(ICoreWebView2Controller), __uuidof(ICoreWebView2Controller2)});
        webView = FakeObject::Make({__uuidof(ICoreWebView2)});
        // Settings3 is added so that put_AreBrowserAcceleratorKeysEnabled can be reached and
        // recorded.
        settingsObject = FakeObject::Make({__uuidof(ICoreWebView2Settings), __uuidof(ICoreWebView2Settings3)});
        for (FakeObject* object : {environment, controller, webView, settingsObject}) object->owner = this;

        // Keeps the controller's completion handler even when controllerCall fails. The failure
        // cases rely on that when they invoke it afterwards.
        environment->Set(&ICoreWebView2Environment::CreateCoreWebView2Controller,
                         +[](FakeObject* self, HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
                             FakeRuntime& runtime = Of(self);
                             runtime.controllerHandler.Share(handler);
                             return runtime.controllerCall;
                         });
        // Records the response and drains the content stream into its body, so a test can compare
        // the served bytes one for one with the resource.
        environment->Set(&ICoreWebView2Environment::CreateWebResourceResponse,
                         +[](FakeObject* self, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                             ICoreWebView2WebResourceResponse** response) {
                             Response answer{status, reason, headers, std::nullopt};
                             if (content != nullptr) {
                                 std::string body;
                                 char buffer[4096];
                                 ULONG read = 0;
                                 // Reads 4096 bytes at a time until Read fails or returns zero
                                 // bytes, which is the end of the stream.
                                 while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) {
                                     body.append(buffer, read);
                                 }
                                 // Set even when the stream was empty. Nothing here means only
                                 // that no stream was passed, as in a 404 answer.
                                 answer.body = body;
                             }
                             Of(self).responses.push_back(std::move(answer));
                             *response = FakeObject::Make({__uuidof(ICoreWebView2WebResourceResponse)})
                                             ->As<ICoreWebView2WebResourceResponse>();
                             return S_OK;
                         });

        // AddRef before handing out the pointer, as COM out parameters require. The caller's later
        // Release then leaves the runtime's own reference intact, which the teardown test counts.
        controller->Set(&ICoreWebView2Controller::get_CoreWebView2, +[](FakeObject* self, ICoreWebView2** view) {
            FakeObject* object = Of(self).webView;
            object->As<ICoreWebView2>()->AddRef();
            *view = object->As<ICoreWebView2>();
            return S_OK;
        });
        // Counts the put_Bounds calls. The real window test checks that resizing the window raises
        // the count.
        controller->Set(&ICoreWebView2Controller::put_Bounds, +[](FakeObject* self, RECT) {
            ++Of(self).boundsSet;
            return S_OK;
        });
        // Only records the call. The teardown test expects the window's destructor to have made
        // it.
        controller->Set(&ICoreWebView2Controller::Close, +[](FakeObject* self) {
            Of(self).closed = true;
            return S_OK;
        });
        controller->Set(&ICoreWebView2Controller2::put_DefaultBackgroundColor,
                        +[](FakeObject* self, COREWEBVIEW2_COLOR colour) {
                            Of(self).background = colour;
                            return S_OK;
                        });

        // The same AddRef-before-handing-out rule as get_CoreWebView2, here for the settings
        // object.
        webView->Set(&ICoreWebView2::get_Settings, +[](FakeObject* self, ICoreWebView2Settings** got) {
            FakeObject* object = Of(self).settingsObject;
            object->As<ICoreWebView2Settings>()->AddRef();
            *got = object->As<ICoreWebView2Settings>();
            return S_OK;
        });
        // Keeps only the last filter and its context. The configuration test expects a single
        // filter covering the whole origin.
        webView->Set(&ICoreWebView2::AddWebResourceRequestedFilter,
                     +[](FakeObject* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
                         Of(self).filter = uri;
                         Of(self).filterContext = static_cast<int>(context);
                         return S_OK;
                     });
        // This and the next add_ methods keep the handler with a reference and ignore the token,
        // so a test can raise the event by invoking the handler directly.
        webView->Set(&ICoreWebView2::add_WebResourceRequested,
                     +[](FakeObject* self, ICoreWebView2WebResourceRequestedEventHandler* handler, EventRegistrationToken*) {
                         Of(self).resourceHandler.Share(handler);
                         return S_OK;
                     });
        webView->Set(&ICoreWebView2::add_NavigationStarting,
                     +[](FakeObject* self, ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken*) {
                         Of(self).navigationHandler.Share(handler);
                         return S_OK;
                     });
        webView->Set(&ICoreWebView2::add_NewWindowRequested,
                     +[](FakeObject* self, ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken*) {
                         Of(self).newWindowHandler.Share(handler);
                         return S_OK;
                     });
        webView->Set(&ICoreWebView2::add_PermissionRequested,
                     +[](FakeObject* self, ICoreWebView2PermissionRequestedEventHandler* handler, EventRegistrationToken*) {
                         Of(self).permissionHandler.Share(handler);
                         return S_OK;
                     });
        webView->Set(&ICoreWebView2::add_WebMessageReceived,
                     +[](FakeObject* self, ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken*) {
                         Of(self).messageHandler.Share(handler);
                         return S_OK;
                     });
        // Each Navigate is recorded. The configuration test expects exactly one, to index.html
        // under the origin.
        webView->Set(&ICoreWebView2::Navigate, +[](FakeObject* self, LPCWSTR uri) {
            Of(self).navigated.emplace_back(uri);
            return S_OK;
        });
        // Converted to UTF-8 before recording, so the JSON texts compare with narrow literals.
        webView->Set(&ICoreWebView2::PostWebMessageAsJson, +[](FakeObject* self, LPCWSTR json) {
            Of(self).posted.push_back(Narrow(json));
            return S_OK;
        });

        // Records "name=TRUE" or "name=FALSE" for each of the five settings in turn.
        settingsObject->Set(&ICoreWebView2Settings::put_IsStatusBarEnabled,
                            +[](FakeObject* self, BOOL value) { return Of(self).Setting("statusBar", value); });
        settingsObject->Set(&ICoreWebView2Settings::put_IsZoomControlEnabled,
                            +[](FakeObject* self, BOOL value) { return Of(self).Setting("zoom", value); });
        settingsObject->Set(&ICoreWebView2Settings::put_AreDevToolsEnabled,
                            +[](FakeObject* self, BOOL value) { return Of(self).Setting("devTools", value); });
        settingsObject->Set(&ICoreWebView2Settings::put_AreDefaultContextMenusEnabled,
                            +[](FakeObject* self, BOOL value) { return Of(self).Setting("contextMenus", value); });
        settingsObject->Set(&ICoreWebView2Settings3::put_AreBrowserAcceleratorKeysEnabled,
                            +[](FakeObject* self, BOOL value) { return Of(self).Setting("acceleratorKeys", value); });
    }
    // Releases the reference from Make. By this point the teardown test has seen each count back
    // at 1.
    ~FakeRuntime() {
        for (FakeObject* object : {environment, controller, webView, settingsObject}) object->As<IUnknown>()->Release();
    }
    FakeRuntime(const FakeRuntime&) = delete;
    FakeRuntime& operator=(const FakeRuntime&) = delete;

    // Recovers the runtime from the owner pointer set in the constructor.
    static FakeRuntime& Of(FakeObject* object) { return *static_cast<FakeRuntime*>(object->owner); }
    HRESULT Setting(const char* name, BOOL value) {
        settings.push_back(std::string(name) + "=" + (value ? "TRUE" : "FALSE"));
        return S_OK;
    }

    // The seam: keeps the completion handler, as the loader's function would hand it on.
    WebViewWindow::CreateEnvironment CreateEnvironment(HRESULT call = S_OK) {
        // Stands in for the loader's creation function. It keeps the completion handler even when
        // it returns a failing `call`. The failure test then invokes that handler only when `call`
        // succeeded.
        return [this, call](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
            environmentHandler.Share(handler);
            return call;
        };
    }
};

// Small event arguments: one fake each, with the values the handler reads and what it sets.
struct EventArgs {
    std::wstring uri;
    std::wstring source;
    std::optional<std::wstring> text;  // nothing: a message that is not a string
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    // The three optionals stay empty until the window calls the matching setter. An empty one
    // therefore means the window left the property alone, which differs from setting it to FALSE.
    std::optional<BOOL> cancel;
    std::optional<BOOL> handled;
    std::optional<COREWEBVIEW2_PERMISSION_STATE> state;
    FakeObject* response = nullptr;  // put_Response's, one reference
    // The fake the event arguments are, answering only the interface its factory named.
    FakeObject* object = nullptr;
    // A web resource request answering get_Uri with `uri`. Only Resource hands it out, but every
    // EventArgs owns one.
    FakeObject* request = nullptr;

    // Makes the arguments object and the request, both owned through one reference each and
    // pointed back here through their owner.
    explicit EventArgs(std::vector<IID> iids) {
        object = FakeObject::Make(std::move(iids));
        object->owner = this;
        request = FakeObject::Make({__uuidof(ICoreWebView2WebResourceRequest)});
        request->owner = this;
        request->Set(&ICoreWebView2WebResourceRequest::get_Uri, +[](FakeObject* self, LPWSTR* value) {
            *value = Testing::CoTaskCopy(Of(self).uri);
            return S_OK;
        });
    }
    // Releases the response kept by put_Response (if any), the request and the arguments object,
    // each exactly once.
    ~EventArgs() {
        if (response != nullptr) response->As<IUnknown>()->Release();
        request->As<IUnknown>()->Release();
        object->As<IUnknown>()->Release();
    }
    EventArgs(const EventArgs&) = delete;
    EventArgs& operator=(const EventArgs&) = delete;
    // Recovers the EventArgs from a fake's owner, as FakeRuntime::Of does for the runtime.
    static EventArgs& Of(FakeObject* object) { return *static_cast<EventArgs*>(object->owner); }

    // NavigationStarting arguments: get_Uri returns `uri`, and put_Cancel records its value in
    // `cancel`.
    static std::unique_ptr<EventArgs> Navigation(const std::wstring& uri) {
        auto args = std::make_unique<EventArgs>(std::vector<IID>{__uuidof(ICoreWebView2NavigationStartingEventArgs)});
        args->uri = uri;
        args->object->Set(&ICoreWebView2NavigationStartingEventArgs::get_Uri, +[](FakeObject* self, LPWSTR* value) {
            *value = Testing::CoTaskCopy(Of(self).uri);
            return S_OK;
        });
        // Recorded only when the window calls it. A navigation that is allowed to go on leaves
        // `cancel` empty.
        args->object->Set(&ICoreWebView2NavigationStartingEventArgs::put_Cancel, +[](FakeObject* self, BOOL value) {
            Of(self).cancel = value;
            return S_OK;
        });
        return args;
    }
    // NewWindowRequested arguments: get_Uri returns `uri`, and put_Handled records its value in
    // `handled`.
    static std::unique_ptr<EventArgs> NewWindow(const std::wstring& uri) {
        auto args = std::make_unique<EventArgs>(std::vector<IID>{__uuidof(ICoreWebView2NewWindowRequestedEventArgs)});
        args->uri = uri;
        args->object->Set(&ICoreWebView2NewWindowRequestedEventArgs::get_Uri, +[](FakeObject* self, LPWSTR* value) {
            *value = Testing::CoTaskCopy(Of(self).uri);
            return S_OK;
        });
        // The window's value here decides whether WebView2 would still open a window of its own.
        // The tests expect TRUE for every link.
        args->object->Set(&ICoreWebView2NewWindowRequestedEventArgs::put_Handled, +[](FakeObject* self, BOOL value) {
            Of(self).handled = value;
            return S_OK;
        });
        return args;
    }
    // PermissionRequested arguments with a fixed kind. put_State records whatever state the window
    // sets.
    static std::unique_ptr<EventArgs> Permission(COREWEBVIEW2_PERMISSION_KIND kind) {
        auto args = std::make_unique<EventArgs>(std::vector<IID>{__uuidof(ICoreWebView2PermissionRequestedEventArgs)});
        args->kind = kind;
        args->object->Set(&ICoreWebView2PermissionRequestedEventArgs::get_PermissionKind,
                          +[](FakeObject* self, COREWEBVIEW2_PERMISSION_KIND* value) {
                              *value = Of(self).kind;
                              return S_OK;
                          });
        args->object->Set(&ICoreWebView2PermissionRequestedEventArgs::put_State,
                          +[](FakeObject* self, COREWEBVIEW2_PERMISSION_STATE value) {
                              Of(self).state = value;
                              return S_OK;
                          });
        return args;
    }
    // WebMessageReceived arguments from `source`. With no `text`, TryGetWebMessageAsString fails
    // with E_INVALIDARG and a null string, standing for a message that is not a string.
    static std::unique_ptr<EventArgs> Message(const std::wstring& source, std::optional<std::wstring> text) {
        auto args = std::make_unique<EventArgs>(std::vector<IID>{__uuidof(ICoreWebView2WebMessageReceivedEventArgs)});
        args->source = source;
        args->text = std::move(text);
        args->object->Set(&ICoreWebView2WebMessageReceivedEventArgs::get_Source, +[](FakeObject* self, LPWSTR* value) {
            *value = Testing::CoTaskCopy(Of(self).source);
            return S_OK;
        });
        args->object->Set(&ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString,
                          +[](FakeObject* self, LPWSTR* value) -> HRESULT {
                              // The failing branch hands back null, so the window has no string to
                              // free or to read.
                              if (!Of(self).text) {
                                  *value = nullptr;
                                  return E_INVALIDARG;
                              }
                              *value = Testing::CoTaskCopy(*Of(self).text);
                              return S_OK;
                          });
        return args;
    }
    // WebResourceRequested arguments whose request carries `uri`. put_Response keeps the response
    // the window sets.
    static std::unique_ptr<EventArgs> Resource(const std::wstring& uri) {
        auto args = std::make_unique<EventArgs>(std::vector<IID>{__uuidof(ICoreWebView2WebResourceRequestedEventArgs)});
        args->uri = uri;
        args->object->Set(&ICoreWebView2WebResourceRequestedEventArgs::get_Request,
                          +[](FakeObject* self, ICoreWebView2WebResourceRequest** request) {
                              // AddRef before handing out, so the window's Release after reading
                              // the URI leaves the EventArgs' reference in place.
                              Of(self).request->As<IUnknown>()->AddRef();
                              *request = Of(self).request->As<ICoreWebView2WebResourceRequest>();
                              return S_OK;
                          });
        args->object->Set(&ICoreWebView2WebResourceRequestedEventArgs::put_Response,
                          +[](FakeObject* self, ICoreWebView2WebResourceResponse* response) {
                              // The response is kept with a reference of its own. The destructor
                              // releases it, and the tests check it was set.
                              response->AddRef();
                              Of(self).response = reinterpret_cast<FakeObject*>(response);
                              return S_OK;
                          });
        return args;
    }
    // Shorthand for querying the arguments object for one of its interfaces.
    template <typename Interface>
    Interface* As() {
        return object->As<Interface>();
    }
};

// Each test builds its windows on one FakeRuntime and records what the window hands to its
// handlers and services in the vectors below.
class WebViewWindowTest : public testing::Test {
protected:
    // A window in the given mode over the double; `startThread` and `pump` may be replaced.
    std::unique_ptr<WebViewWindow> MakeWindow(bool play = false) {
        // Only logFailure is left empty, which takes the default (none). The failure test sets its
        // own.
        WebViewWindow::Services services;
        services.createEnvironment = runtime_.CreateEnvironment();
        services.openLink = [this](HWND, const std::wstring& uri) { opened_.push_back(Narrow(uri)); };
        services.startThread = startThread_;
        services.showFailure = [this](HWND, const std::wstring& text) { boxes_.push_back(Narrow(text)); };
        return std::make_unique<WebViewWindow>(
            ::GetModuleHandleW(nullptr), kPageResources, play,
            [this](UiAction action) {
                actions_.push_back(action);
                if (throwIn_ == "action") throw std::runtime_error("the action failed");
            },
            [this]() -> std::optional<int64_t> { return std::nullopt; },
            [this](std::string_view text) -> std::optional<std::string> {
                // The options handler receives every text that is not an action. It throws an int
                // when throwIn_ is "options", which is not a std::exception.
                messages_.emplace_back(text);
                if (throwIn_ == "options") throw 42;
                // Empty means there is no reply to post.
                return optionsReply_;
            },
            [this]() -> std::optional<std::string> { return newsBody_; }, std::move(services));
    }

    // StartWebView, the environment and the controller created: the page is being loaded.
    std::unique_ptr<WebViewWindow> StartedWindow(bool play = false) {
        // Drives the window through both completions with success, as the runtime would.
        auto window = MakeWindow(play);
        window->StartWebView(dir_.path() / "WebView2");
        // EXPECT rather than ASSERT: GoogleTest's ASSERT macros return from the function, and this
        // one returns a value.
        EXPECT_TRUE(runtime_.environmentHandler);
        (void)runtime_.environmentHandler->Invoke(S_OK, runtime_.environment->As<ICoreWebView2Environment>());
        EXPECT_TRUE(runtime_.controllerHandler);
        (void)runtime_.controllerHandler->Invoke(S_OK, runtime_.controller->As<ICoreWebView2Controller>());
        return window;
    }

    // Sends `text` as the page would, from index.html under the page's own origin. That is the
    // source the window listens to.
    void Say(const std::wstring& text) {
        auto args = EventArgs::Message(Origin() + L"index.html", text);
        (void)runtime_.messageHandler->Invoke(runtime_.webView->As<ICoreWebView2>(),
                                              args->As<ICoreWebView2WebMessageReceivedEventArgs>());
    }

    // A view that differs from the default only in its phase, which the tests find in the posted
    // JSON.
    static LauncherView ViewIn(Phase phase) {
        LauncherView view;
        view.phase = phase;
        return view;
    }

    // Holds the user data folder handed to StartWebView.
    Tav::Testing::TempDir dir_;
    FakeRuntime runtime_;
    std::vector<UiAction> actions_;
    std::vector<std::string> messages_;
    std::vector<std::string> opened_;
    std::vector<std::string> boxes_;
    std::optional<std::string> optionsReply_;
    std::optional<std::string> newsBody_;
    std::string throwIn_;
    // By default the news thread runs at once, on the test's thread (its post then fails: there
    // is no window, and it frees its result), so that a test can hand the result over itself.
    WebViewWindow::ThreadStarter startThread_ = [](std::function<void()> work) { work(); };
};

// The five settings are turned off in this order. The background colour goes through Controller2,
// one filter covers every context under the origin, all five handlers are registered and the only
// navigation is to index.html.
TEST_F(WebViewWindowTest, TheControllerIsConfiguredInOrderAndNavigatesToTheStartPage) {
    const auto window = StartedWindow();
    // The order is part of the expectation: each name appears once, in the sequence the window
    // sets them.
    EXPECT_THAT(runtime_.settings, ElementsAre("statusBar=FALSE", "zoom=FALSE", "devTools=FALSE",
                                               "contextMenus=FALSE", "acceleratorKeys=FALSE"));
    ASSERT_TRUE(runtime_.background);
    EXPECT_EQ(runtime_.background->A, 255);
    EXPECT_EQ(runtime_.background->R, 10);
    EXPECT_EQ(runtime_.background->G, 14);
    EXPECT_EQ(runtime_.background->B, 20);
    EXPECT_EQ(runtime_.filter, Origin() + L"*");
    EXPECT_EQ(runtime_.filterContext, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EXPECT_TRUE(runtime_.resourceHandler && runtime_.navigationHandler && runtime_.newWindowHandler &&
                runtime_.permissionHandler && runtime_.messageHandler);
    EXPECT_THAT(runtime_.navigated, ElementsAre(Origin() + L"index.html"));
    EXPECT_FALSE(window->WebViewFailed());
    EXPECT_TRUE(window->FatalError().empty());
    EXPECT_TRUE(boxes_.empty());
}

// Navigation is checked first, then new-window links. In the first part, only URIs under the
// origin go on. A different scheme, or the origin as a prefix of a longer host, is cancelled.
TEST_F(WebViewWindowTest, NavigationStaysOnThePageAndOnlyAllowedLinksReachTheBrowser) {
    const auto window = StartedWindow();
    for (const auto& [uri, cancelled] : std::vector<std::pair<std::wstring, bool>>{
             {Origin() + L"index.html?view=ready", false},
             {Origin(), false},
             {L"https://halvoria.com/", true},
             {L"http://launcher.halvoria.invalid/", true},
             {L"https://launcher.halvoria.invalid.example.com/", true}}) {
        SCOPED_TRACE(Narrow(uri));
        auto args = EventArgs::Navigation(uri);
        (void)runtime_.navigationHandler->Invoke(runtime_.webView->As<ICoreWebView2>(),
                                                 args->As<ICoreWebView2NavigationStartingEventArgs>());
        // Allowed navigations must leave Cancel untouched (empty), not set it to FALSE.
        EXPECT_EQ(args->cancel.has_value(), cancelled);
        if (cancelled) {
            EXPECT_EQ(*args->cancel, TRUE);
        }
    }

    // Every new-window request is marked handled, but only exact allowed links reach openLink. A
    // lookalike host, user info, another port or a javascript: URI opens nothing.
    for (const auto& [uri, allowed] : std::vector<std::pair<std::wstring, bool>>{
             {L"https://halvoria.com/news", true},
             {L"https://store.steampowered.com/app/1", true},
             {L"https://halvoria.co/", false},
             {L"https://halvoria.com.evil.example/", false},
             {L"https://user@halvoria.com/", false},
             {L"https://halvoria.com:8443/", false},
             {L"javascript:alert(1)", false}}) {
        SCOPED_TRACE(Narrow(uri));
        // Cleared per case, so each case checks only its own link.
        opened_.clear();
        auto args = EventArgs::NewWindow(uri);
        (void)runtime_.newWindowHandler->Invoke(runtime_.webView->As<ICoreWebView2>(),
                                                args->As<ICoreWebView2NewWindowRequestedEventArgs>());
        ASSERT_TRUE(args->handled);
        EXPECT_EQ(*args->handled, TRUE);
        EXPECT_EQ(opened_, allowed ? std::vector<std::string>{Narrow(uri)} : std::vector<std::string>{});
    }
}

// Only geolocation gets a state (deny). For the others the state stays unset, leaving WebView2's
// own handling.
TEST_F(WebViewWindowTest, GeolocationIsDeniedAndOtherPermissionsAreLeftToWebView2) {
    const auto window = StartedWindow();
    for (const auto& [kind, denied] : std::vector<std::pair<COREWEBVIEW2_PERMISSION_KIND, bool>>{
             {COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, true},
             {COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, false},
             {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, false}}) {
        auto args = EventArgs::Permission(kind);
        (void)runtime_.permissionHandler->Invoke(runtime_.webView->As<ICoreWebView2>(),
                                                 args->As<ICoreWebView2PermissionRequestedEventArgs>());
        // Prints the kind's number when a case fails.
        EXPECT_EQ(args->state.has_value(), denied) << kind;
        if (denied) {
            EXPECT_EQ(*args->state, COREWEBVIEW2_PERMISSION_STATE_DENY);
        }
    }
}

// Views shown before "ready" are held, not posted.
TEST_F(WebViewWindowTest, OnlyStringsFromThePageReachTheBridgeAndViewsWaitForReady) {
    const auto window = StartedWindow();
    // Views before "ready" are kept; only the latest is posted, at "ready" and at every later one.
    window->ShowView(ViewIn(Phase::checkingRouter));
    window->ShowView(ViewIn(Phase::ready));
    // Two views shown before "ready", and nothing posted.
    EXPECT_TRUE(runtime_.posted.empty());

    // Another origin, or a message that is not a string, is not heard.
    for (auto& args : {EventArgs::Message(L"https://halvoria.com/", std::wstring(L"ready")),
                       EventArgs::Message(Origin() + L"index.html", std::nullopt)}) {
        (void)runtime_.messageHandler->Invoke(runtime_.webView->As<ICoreWebView2>(),
                                              args->As<ICoreWebView2WebMessageReceivedEventArgs>());
    }
    // Neither message counted, so the page is still not ready.
    EXPECT_FALSE(window->PageReady());
    // The rejected messages reached neither the action handler nor the options handler.
    EXPECT_TRUE(actions_.empty() && messages_.empty() && runtime_.posted.empty());

    // The first "ready" posts only the latest view, the ready phase rather than checkingRouter,
    // and also becomes the Ready action.
    Say(L"ready");
    ASSERT_EQ(runtime_.posted.size(), 1u);
    EXPECT_THAT(runtime_.posted[0], HasSubstr("\"phase\":\"ready\""));
    EXPECT_THAT(actions_, ElementsAre(UiAction::Ready));
    window->ShowView(ViewIn(Phase::patching));
    // After "ready", ShowView posts at once (post 1). A second "ready" posts the same view again
    // (post 2), which makes three posts in all.
    Say(L"ready");
    ASSERT_EQ(runtime_.posted.size(), 3u);
    EXPECT_THAT(runtime_.posted[1], HasSubstr("\"phase\":\"patching\""));
    EXPECT_EQ(runtime_.posted[2], runtime_.posted[1]);

    Say(L"play");
    Say(L"retryPatch");
    Say(L"repair");
    // Each "ready" also counts as an action, so Ready appears twice before the three others.
    EXPECT_THAT(actions_, ElementsAre(UiAction::Ready, UiAction::Ready, UiAction::Play, UiAction::RetryPatch,
                                      UiAction::Repair));

    // Everything else goes to the options handler; a reply that is not UTF-8 is not posted.
    runtime_.posted.clear();
    // A reply that is valid UTF-8 is posted as it stands.
    optionsReply_ = "{\"type\":\"options\",\"language\":1}";
    Say(L"options");
    // The byte 0xFF is not valid UTF-8, so this reply is not posted.
    optionsReply_ = std::string("{\"type\":\"options\",\"x\":\"\xff\"}");
    // The leading space keeps this from being the play action: only an exact match is an action,
    // and everything else goes to the options handler.
    Say(L" play");
    EXPECT_THAT(messages_, ElementsAre("options", " play"));
    EXPECT_THAT(runtime_.posted, ElementsAre("{\"type\":\"options\",\"language\":1}"));
}

TEST_F(WebViewWindowTest, NewsArriveThroughTheNewsMessageOrAtOnceWithoutAThread) {
    // The thread's result reaches the window as the news message, which owns it.
    std::function<void()> work;
    // Keeps the job instead of running it, so the result can be delivered by hand through
    // OnMessage.
    startThread_ = [&work](std::function<void()> job) { work = std::move(job); };
    auto window = StartedWindow();
    Say(L"news");
    ASSERT_TRUE(work);
    // Nothing is posted before the news result arrives.
    EXPECT_TRUE(runtime_.posted.empty());
    // Heap-allocated because the message's lparam owns it. OnMessage takes it over, so the test
    // must not free it.
    auto* body = new std::optional<std::string>("{\"appnews\":{}}");
    EXPECT_EQ(window->OnMessage(kNewsMessage, 0, reinterpret_cast<LPARAM>(body)), 0);
    // The body is posted as a JSON string, so its quotes come out escaped inside the news message.
    EXPECT_THAT(runtime_.posted, ElementsAre("{\"type\":\"news\",\"ok\":true,\"body\":\"{\\\"appnews\\\":{}}\"}"));
    work();  // the thread finds no window to post to and frees its result itself

    // No thread: the answer for no news is posted at once, before "ready" too.
    runtime_.posted.clear();
    // The first window goes before its replacement is made. The kept job, run just before, found
    // no window to post to.
    window.reset();
    // A starter that cannot start a thread. The window then answers at once with ok false and an
    // empty body.
    startThread_ = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
    window = MakeWindow();
    // The same runtime_ is reused. Its Share calls replace the handlers kept from the first
    // window.
    window->StartWebView(dir_.path() / "WebView2");
    (void)runtime_.environmentHandler->Invoke(S_OK, runtime_.environment->As<ICoreWebView2Environment>());
    (void)runtime_.controllerHandler->Invoke(S_OK, runtime_.controller->As<ICoreWebView2Controller>());
    Say(L"news");
    EXPECT_THAT(runtime_.posted, ElementsAre("{\"type\":\"news\",\"ok\":false,\"body\":\"\"}"));
}

TEST_F(WebViewWindowTest, ThePagesRequestsAreAnsweredByteForByteFromTheResources) {
    const auto window = StartedWindow();
    // The policy header every successful answer carries after its content type.
    const std::wstring policy = Wide(std::string("Content-Security-Policy: ") + std::string(kContentSecurityPolicy));
    // Every row of the table is requested with a query string appended. The "?v=1" must not stop
    // the lookup from finding it.
    for (const PageResource& row : kPageResources) {
        SCOPED_TRACE(WideToUtf8(row.path));
        runtime_.responses.clear();
        auto args = EventArgs::Resource(Origin() + std::wstring(row.path.begin(), row.path.end()) + L"?v=1");
        (void)runtime_.resourceHandler->Invoke(runtime_.webView->As<ICoreWebView2>(),
                                               args->As<ICoreWebView2WebResourceRequestedEventArgs>());
        ASSERT_EQ(runtime_.responses.size(), 1u);
        const FakeRuntime::Response& response = runtime_.responses[0];
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.reason, L"OK");
        // Content-Type comes first, then CRLF, then the policy, with no CRLF after the last
        // header.
        EXPECT_EQ(response.headers, L"Content-Type: " + Wide(MimeTypeFor(row.path)) + L"\r\n" + policy);
        const std::optional<PageBytes> bytes = PageResourceBytes(row.id);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(response.body);
        // Compared with the resource's own bytes, so nothing may be added, cut or converted.
        EXPECT_TRUE(*response.body == std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        // put_Response was called, so the window answered the request itself.
        EXPECT_NE(args->response, nullptr);
    }
    // A different case, a doubled slash and an encoded slash each miss, so the lookup is exact: no
    // case folding, normalising or percent decoding.
    for (const std::wstring& uri : {Origin() + L"assets/Index.js", Origin() + L"/assets/index.js",
                                    Origin() + L"assets%2Findex.js"}) {
        SCOPED_TRACE(Narrow(uri));
        runtime_.responses.clear();
        auto args = EventArgs::Resource(uri);
        (void)runtime_.resourceHandler->Invoke(runtime_.webView->As<ICoreWebView2>(),
                                               args->As<ICoreWebView2WebResourceRequestedEventArgs>());
        ASSERT_EQ(runtime_.responses.size(), 1u);
        EXPECT_EQ(runtime_.responses[0].status, 404);
        EXPECT_EQ(runtime_.responses[0].reason, L"Not Found");
        // A miss is a bare 404: no headers and no stream.
        EXPECT_EQ(runtime_.responses[0].headers, L"");
        EXPECT_FALSE(runtime_.responses[0].body);
        EXPECT_NE(args->response, nullptr);
    }
}

// A runtime that fails at any step is reported once, with the Part's text and code, in a box
// unless in play mode; the window then closes itself.
TEST_F(WebViewWindowTest, AFailingRuntimeOrControllerIsReportedOnceWithItsCode) {
    const std::string hint = kHint;
    struct Case {
        const char* name;
        HRESULT call;         // the loader's function
        HRESULT environment;  // the environment's completion
        HRESULT controllerCall;
        HRESULT controller;  // the controller's completion
        std::string text;
    };
    // For example HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) is 0x80070002, E_ACCESSDENIED
    // 0x80070005, E_OUTOFMEMORY 0x8007000E and E_FAIL 0x80004005. The first two fail while the
    // environment is made, the last two while the controller is made.
    const Case cases[] = {
        {"no runtime", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK, S_OK, S_OK,
         std::string(kRuntimeMissing) + hint + "0x80070002)"},
        {"the environment fails", S_OK, E_ACCESSDENIED, S_OK, S_OK, std::string(kRuntimeMissing) + hint + "0x80070005)"},
        {"no controller", S_OK, S_OK, E_OUTOFMEMORY, S_OK, std::string(kPageNotCreated) + hint + "0x8007000E)"},
        {"the controller fails", S_OK, S_OK, S_OK, E_FAIL, std::string(kPageNotCreated) + hint + "0x80004005)"},
    };
    // Each case runs in both modes, with a fresh runtime, so handlers kept in one run never reach
    // the next.
    for (const Case& c : cases) {
        for (const bool play : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (play ? ", play mode" : ""));
            boxes_.clear();
            std::vector<std::string> logged;
            FakeRuntime runtime;
            runtime.controllerCall = c.controllerCall;
            WebViewWindow::Services services;
            services.createEnvironment = runtime.CreateEnvironment(c.call);
            services.showFailure = [this](HWND, const std::wstring& text) { boxes_.push_back(Narrow(text)); };
            services.logFailure = [&logged](const std::string& text) { logged.push_back(text); };
            // Empty handlers take their defaults. The window is never created, so its handle stays
            // null.
            WebViewWindow window(::GetModuleHandleW(nullptr), kPageResources, play, {}, {}, {}, {}, services);
            window.StartWebView(dir_.path() / "WebView2");
            // A loader call that failed is never answered through its handler. A failing
            // environment is completed with no environment.
            if (SUCCEEDED(c.call)) {
                (void)runtime.environmentHandler->Invoke(
                    c.environment, SUCCEEDED(c.environment) ? runtime.environment->As<ICoreWebView2Environment>() : nullptr);
            }
            // The handler exists only once the controller was requested. In "no controller" it is
            // invoked even after the failing call, and the single entry in `logged` shows there is
            // no second report.
            if (runtime.controllerHandler) {
                (void)runtime.controllerHandler->Invoke(c.controller, nullptr);
            }
            // The expectations that follow hold in every case.
            EXPECT_TRUE(window.WebViewFailed());
            EXPECT_EQ(window.FailureText(), c.text);
            EXPECT_TRUE(EndsWithCode(window.FailureText()));
            EXPECT_EQ(boxes_, play ? std::vector<std::string>{} : std::vector<std::string>{c.text});
            EXPECT_EQ(logged, std::vector<std::string>{c.text});  // the log has it in both modes
            // A failure of the web view is not a fatal error; the two exit paths stay apart.
            EXPECT_TRUE(window.FatalError().empty());
            // After any failure the page is never navigated to.
            EXPECT_TRUE(runtime.navigated.empty());
        }
    }
}

// An exception in any callback becomes the fatal error text (the run then ends with 1), and the
// web view's own call returns normally.
TEST_F(WebViewWindowTest, AnExceptionInACallbackBecomesTheFatalErrorText) {
    {
        // The first case throws a std::exception from the action handler.
        throwIn_ = "action";
        const auto window = StartedWindow();
        Say(L"play");
        // The exception's what() text becomes the fatal error.
        EXPECT_EQ(window->FatalError(), "the action failed");
        Say(L"repair");
        // A later exception does not replace the first recorded one.
        EXPECT_EQ(window->FatalError(), "the action failed");  // the first error is the cause
    }
    {
        throwIn_ = "options";
        const auto window = StartedWindow();
        Say(L"options");
        // An int carries no text, so the guard's fixed unknown-error text is recorded instead.
        EXPECT_EQ(window->FatalError(), std::string(kUnknownError));
    }
    {
        // The environment's completion, through a controller call that throws in the seam.
        FakeRuntime runtime;
        WebViewWindow::Services services;
        // Throws inside StartWebView itself. The guard catches it there, before any completion.
        services.createEnvironment = [](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) -> HRESULT {
            throw std::runtime_error("the loader broke");
        };
        services.showFailure = [this](HWND, const std::wstring& text) { boxes_.push_back(Narrow(text)); };
        WebViewWindow window(::GetModuleHandleW(nullptr), kPageResources, false, {}, {}, {}, {}, services);
        window.StartWebView(dir_.path() / "WebView2");
        EXPECT_EQ(window.FatalError(), "the loader broke");
        // An exception is not a web view failure: no failure flag and no box.
        EXPECT_FALSE(window.WebViewFailed());
        EXPECT_TRUE(boxes_.empty());
    }
    {
        // The news result's message.
        throwIn_.clear();
        const auto window = StartedWindow();
        // Posting now throws, so delivering news fails inside OnMessage.
        runtime_.webView->Set(&ICoreWebView2::PostWebMessageAsJson,
                              +[](FakeObject*, LPCWSTR) -> HRESULT { throw std::runtime_error("posting failed"); });
        // OnMessage still returns 0 and takes ownership of the result, while the exception becomes
        // the fatal error.
        EXPECT_EQ(window->OnMessage(kNewsMessage, 0, reinterpret_cast<LPARAM>(new std::optional<std::string>())), 0);
        EXPECT_EQ(window->FatalError(), "posting failed");
    }
}

// Teardown: the controller is closed and every reference the window held is given back.
TEST_F(WebViewWindowTest, TeardownClosesTheControllerAndReleasesEveryReference) {
    {
        const auto window = StartedWindow();
        // While the window lives it holds at least one reference of its own on the controller.
        EXPECT_GT(runtime_.controller->References(), 1u);
    }
    // The destructor closed the controller.
    EXPECT_TRUE(runtime_.closed);
    // The double's own kept handlers are released first, so each count below can reach 1 only if
    // the window gave back all it held.
    runtime_.resourceHandler.Reset();
    runtime_.navigationHandler.Reset();
    runtime_.newWindowHandler.Reset();
    runtime_.permissionHandler.Reset();
    runtime_.messageHandler.Reset();
    runtime_.environmentHandler.Reset();
    runtime_.controllerHandler.Reset();
    for (FakeObject* object : {runtime_.environment, runtime_.controller, runtime_.webView, runtime_.settingsObject}) {
        EXPECT_EQ(object->References(), 1u);
    }
}

// The real window, on a display: run by the test below on a Wine desktop of its own (the Windows
// stage runs test programs without a display, where Wine makes no top-level windows).
TEST_F(WebViewWindowTest, DISABLED_TheRealWindowSizesItselfPumpsAndTakesTheNewsMessage) {
    // The time of each pump. The gaps show the timer the window armed.
    std::vector<std::chrono::steady_clock::time_point> pumped;
    // Successive pump results: 0 ms, then -5 ms, then no timer. Both first results arm the 10 ms
    // timer, and the third arms none.
    std::vector<std::optional<int64_t>> delays{0, -5, std::nullopt};
    WebViewWindow::Services services;
    services.createEnvironment = runtime_.CreateEnvironment();
    services.showFailure = [this](HWND, const std::wstring& text) { boxes_.push_back(Narrow(text)); };
    WebViewWindow window(
        ::GetModuleHandleW(nullptr), kPageResources, false, {},
        [&]() -> std::optional<int64_t> {
            pumped.push_back(std::chrono::steady_clock::now());
            // Pumps beyond the list also return no timer. The final count of 3 shows none
            // happened.
            return pumped.size() <= delays.size() ? delays[pumped.size() - 1] : std::nullopt;
        },
        {}, [] { return std::optional<std::string>("{}"); }, services);
    // The real window, registered and shown. The test running this has its own Wine desktop.
    window.Create(SW_SHOWNORMAL);
    const HWND handle = window.Window();
    ASSERT_NE(handle, nullptr);
    // One buffer serves first for the class name, then for the title.
    wchar_t name[64] = {};
    ::GetClassNameW(handle, name, 64);
    EXPECT_EQ(std::wstring(name), std::wstring(kWindowClassName));
    ::GetWindowTextW(handle, name, 64);
    EXPECT_EQ(std::wstring(name), std::wstring(kWindowTitle));
    const UINT dpi = ::GetDpiForWindow(handle);
    RECT frame{};
    ::GetWindowRect(handle, &frame);
    // The size is scaled from 96 DPI. For example at 144 DPI, MulDiv(1100, 144, 96) gives 1650.
    EXPECT_EQ(frame.right - frame.left, ::MulDiv(1100, static_cast<int>(dpi), 96));
    EXPECT_EQ(frame.bottom - frame.top, ::MulDiv(680, static_cast<int>(dpi), 96));

    // Never smaller than the smallest tracking size; a new DPI's suggested rectangle is taken.
    ::SetWindowPos(handle, nullptr, 0, 0, 200, 100, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    ::GetWindowRect(handle, &frame);
    // 200 x 100 is raised to the smallest tracking size, 760 x 480 scaled by the DPI.
    EXPECT_EQ(frame.right - frame.left, ::MulDiv(760, static_cast<int>(dpi), 96));
    EXPECT_EQ(frame.bottom - frame.top, ::MulDiv(480, static_cast<int>(dpi), 96));
    // (Within the test's 1280 x 800 screen: a larger frame is cut to the screen's maximum.)
    RECT suggested{40, 30, 40 + 1000, 30 + 640};
    ::SendMessageW(handle, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    ::GetWindowRect(handle, &frame);
    // WM_DPICHANGED's suggested rectangle is taken as it is: its position and its 1000 x 640 size.
    EXPECT_EQ(frame.left, 40);
    EXPECT_EQ(frame.top, 30);
    EXPECT_EQ(frame.right - frame.left, 1000);
    EXPECT_EQ(frame.bottom - frame.top, 640);

    // The web view, and the news from a real thread through the news message.
    window.StartWebView(dir_.path() / "WebView2");
    (void)runtime_.environmentHandler->Invoke(S_OK, runtime_.environment->As<ICoreWebView2Environment>());
    (void)runtime_.controllerHandler->Invoke(S_OK, runtime_.controller->As<ICoreWebView2Controller>());
    // Creating the controller sized it to the client area at least once.
    EXPECT_GT(runtime_.boundsSet, 0);
    const int boundsBefore = runtime_.boundsSet;
    ::SetWindowPos(handle, nullptr, 0, 0, 900, 600, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    // Resizing the window resizes the controller again.
    EXPECT_GT(runtime_.boundsSet, boundsBefore);  // the page keeps filling the client area
    // No startThread was given, so the news runs on a real detached thread and comes back as the
    // news message.
    Say(L"news");

    // A wake pumps; a delay of 0 ms or below arms the timer at 10 ms, and no delay arms none.
    ::PostMessageW(handle, kWakeMessage, 0, 0);
    // Messages are pumped for up to 10 seconds, until three pumps and the news post have both
    // happened.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MSG message{};
    while ((pumped.size() < 3 || runtime_.posted.empty()) && std::chrono::steady_clock::now() < deadline) {
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
        ::Sleep(1);
    }
    // The wake caused the first pump. Each of the next two followed a 10 ms timer, measured
    // against 9 ms to leave room for timer rounding.
    ASSERT_EQ(pumped.size(), 3u);
    EXPECT_GE(pumped[1] - pumped[0], std::chrono::milliseconds(9));
    EXPECT_GE(pumped[2] - pumped[1], std::chrono::milliseconds(9));
    EXPECT_THAT(runtime_.posted, ElementsAre("{\"type\":\"news\",\"ok\":true,\"body\":\"{}\"}"));
    ::Sleep(50);
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    // Dispatching for another 50 ms adds no pump.
    EXPECT_EQ(pumped.size(), 3u);  // the timer was one-shot and none was armed after "no delay"

    // Closing: WM_CLOSE destroys the window, whose destruction ends the message loop.
    window.RequestClose();
    // Any value above 0 enters the loop. GetMessageW returns 0 only for the quit message that
    // destroying the window posts.
    int result = 1;
    while ((result = ::GetMessageW(&message, nullptr, 0, 0)) > 0) ::DispatchMessageW(&message);
    EXPECT_EQ(result, 0);
    // The handle is cleared once the window is destroyed.
    EXPECT_EQ(window.Window(), nullptr);
    EXPECT_TRUE(boxes_.empty());
}

// Runs this same program again on its own Wine desktop, with the disabled real-window test
// switched on, and judges that run from its XML report.
TEST(WebViewWindowDisplayTest, TheRealWindowRunsOnADisplayOfItsOwn) {
    const auto desktop = Tav::Testing::WineDesktop::Start();
    // Without a virtual display there is nowhere to make the window, so the test is skipped, not
    // failed.
    if (!desktop) GTEST_SKIP() << "no Xvfb: the real window is not tested";
    const Tav::Testing::TempDir dir;
    const std::filesystem::path report = dir.path() / "report.xml";
    // This program's own path, which the desktop runs again.
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    desktop->Run(self,
                 {L"--gtest_also_run_disabled_tests",
                  L"--gtest_filter=WebViewWindowTest.DISABLED_TheRealWindowSizesItselfPumpsAndTakesTheNewsMessage",
                  L"--gtest_output=xml:" + report.native()},
                 dir.path() / "output.txt");
    // The child's report, once it is whole.
    std::string xml;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The report is whole once its closing tag is present. It is re-read every 100 ms for up to
    // 120 seconds.
    while (xml.find("</testsuites>") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        ::Sleep(100);
        if (std::filesystem::exists(report)) xml = Tav::Testing::ReadFile(report);
    }
    const std::string output =
        std::filesystem::exists(dir.path() / "output.txt") ? Tav::Testing::ReadFile(dir.path() / "output.txt") : "";
    // The child's console output is shown when the report never completed.
    ASSERT_THAT(xml, HasSubstr("</testsuites>")) << output;
    // Exactly one test ran and none failed, so a filter that matched nothing cannot pass.
    EXPECT_THAT(xml, HasSubstr("<testsuites tests=\"1\" failures=\"0\" ")) << output << xml;
    EXPECT_THAT(xml, HasSubstr("result=\"completed\"")) << xml;
    EXPECT_THAT(xml, Not(HasSubstr("<failure"))) << xml;
}

// The real loader beside the test program: Wine has no WebView2 runtime, so the environment cannot
// be created, and the failure reads as the player would read it. Without the loader the load's
// own error is the code.
TEST(WebView2LoaderTest, TheRealLoaderFindsNoRuntimeAndAMissingLoaderGivesTheLoadsCode) {
    // One data folder serves both loaders.
    const Tav::Testing::TempDir dir;
    const std::filesystem::path beside = WebView2LoaderBesideExecutable();
    ASSERT_TRUE(std::filesystem::exists(beside)) << "WebView2Loader.dll is not beside the test program";
    // The real loader, whose code is left open, and a path with no loader, whose code is the one
    // the failed load gives.
    for (const auto& [loader, code] : std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>{
             {beside, std::nullopt}, {dir.path() / "missing" / "WebView2Loader.dll", "0x8007007E"}}) {
        SCOPED_TRACE(loader.string());
        std::vector<std::string> boxes;
        WebViewWindow::Services services;
        // The loader's own creation function, the one the window uses in a real run.
        services.createEnvironment = LoaderCreateEnvironment(loader);
        services.showFailure = [&boxes](HWND, const std::wstring& text) { boxes.push_back(Narrow(text)); };
        WebViewWindow window(::GetModuleHandleW(nullptr), kPageResources, false, {}, {}, {}, {}, services);
        window.StartWebView(dir.path() / "WebView2");
        // The loader may answer through the completion handler, from the thread's message queue.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The loader may answer later through the thread's messages, so they are dispatched until
        // a failure or a fatal error shows, for up to 30 seconds.
        while (!window.WebViewFailed() && window.FatalError().empty() && std::chrono::steady_clock::now() < deadline) {
            MSG message{};
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
            ::Sleep(10);
        }
        // The missing runtime must come out as a web view failure, never as an exception.
        EXPECT_TRUE(window.FatalError().empty()) << window.FatalError();
        ASSERT_TRUE(window.WebViewFailed());
        // Both loaders fail at the environment step, so the text starts with the missing-runtime
        // message and the hint.
        EXPECT_TRUE(window.FailureText().starts_with(std::string(kRuntimeMissing) + kHint)) << window.FailureText();
        EXPECT_TRUE(EndsWithCode(window.FailureText())) << window.FailureText();
        if (code) {
            EXPECT_THAT(window.FailureText(), HasSubstr("(" + *code + ")"));
        }
        // The box shows the failure text once, word for word.
        EXPECT_EQ(boxes, std::vector<std::string>{window.FailureText()});
        // StartWebView made the data folder even though the environment was never created.
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "WebView2"));
    }
}

}  // namespace
}  // namespace Tav::Launcher
