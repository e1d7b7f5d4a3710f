// The baseline of bench/window.sh: the launcher's embedded page, served on the same custom
// scheme with the same bridge script, in a bare GTK window with a WebKitGTK web view and nothing
// of the launcher around it. The page is shown in the same state as the benchmark's launcher
// shows it: on "ready" it gets the view of an installed, up-to-date game, and its news request
// is answered with no news (the launcher's build has no store id either).
//   bench-window DATA-FOLDER
// Prints "page-ready" on standard output when the page first says "ready" (once its script
// runs; the view is posted at that moment), then stays open until it is ended by a signal or
// the window is closed.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/launcher_view.h"
#include "core/text.h"
#include "core/view_messages.h"
#include "window/page_bridge_posix.h"
#include "window/page_resources.h"
#include "window/page_resources_posix.h"

namespace {

using namespace Tav::Launcher;

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    // The same answers as the launcher's window gives.
    FinishPageRequest(request, kPageResources);
}

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    if (message == "ready") {
        static bool first = true;
        if (first) {
            first = false;
            std::fputs("page-ready\n", stdout);
            std::fflush(stdout);
        }
        LauncherView shown;
        shown.phase = Phase::ready;
        shown.canPlay = true;
        shown.canRepair = true;
        shown.installedVersion = "1.0.0.1";
        shown.requiredVersion = "1.0.0.1";
        DeliverToPage(WEBKIT_WEB_VIEW(view), ViewMessage(shown));
    } else if (message == "news") {
        DeliverToPage(WEBKIT_WEB_VIEW(view), NewsMessage(std::nullopt));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: bench-window DATA-FOLDER\n", stderr);
        return 1;
    }
    gtk_init(&argc, &argv);
    const std::string data = argv[1];
    const std::string cache = data + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    const std::string origin = WideToUtf8(PageOrigin());
    webkit_web_context_register_uri_scheme(context, origin.substr(0, origin.find(':')).c_str(),
                                           OnSchemeRequest, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "launcher");
    WebKitUserScript* script =
        webkit_user_script_new(PageBridgeScript("").c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 680);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_signal_connect(content, "script-message-received::launcher", G_CALLBACK(OnMessage), view);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (origin + "index.html").c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
