/*
 * Builds, for one request scheme on POSIX systems, the ordered list of proxy configurations to
 * try, and resolves a proxy for a URL when that list asks for automatic discovery.
 * ProxyConfigurations reads the proxy environment variables and, in a GNOME session, the GSettings
 * proxy schemas through GIO. DiscoverProxy asks libproxy for each URL. Both libraries are opened
 * with dlopen once per process and cached in function-local statics, a failed load included, so
 * neither is needed at link time or reopened per request. The libproxy factory is created on first
 * use and shared under a mutex.
 */
#include "http/proxy_configurations.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>

#include <dlfcn.h>

namespace Tav::Launcher {

namespace {

// The first non-empty value among `names`.
std::string FirstSet(const EnvironmentLookup& environment, std::initializer_list<const char*> names) {
    // Names are tried in the given order, so the earlier name wins; e.g. http_proxy unset,
    // HTTP_PROXY empty and all_proxy "p:1" gives "p:1".
    for (const char* name : names) {
        if (const char* value = environment(name); value != nullptr && *value != '\0') {
            return value;
        }
    }
    // Empty when every name is unset or empty; callers take empty as no proxy.
    return {};
}

// True when `word` occurs in `text`, ignoring ASCII case only, e.g. "ubuntu:GNOME" contains
// "gnome". An empty word matches at once, and a word longer than the text never matches.
bool ContainsNoCase(std::string_view text, std::string_view word) {
    // Written as an addition so no subtraction can wrap when the word is longer than the text.
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k) {
            // Lowers only A to Z; every other byte, UTF-8 included, must match exactly.
            const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
            same = lower(text[i + k]) == lower(word[k]);
        }
        if (same) return true;
    }
    return false;
}

// GNOME's proxy settings through GIO, loaded at run time so that machines without a desktop need
// neither the library nor its schemas. Only the few calls below are used.
struct GnomeProxySettings {
    std::string mode;    // "none", "manual" or "auto"
    std::string proxy;   // the manual proxy for the scheme, curl syntax; empty when none
    std::string bypass;  // the ignored hosts, "," separated
};

// Function pointers to the GIO calls, with GObject types as void*, filled once by Load; all ten
// must resolve before any is used.
struct Gio {
    using SourceGetDefault = void* (*)();
    using SourceLookup = void* (*)(void*, const char*, int);
    using SchemaUnref = void (*)(void*);
    using SettingsNew = void* (*)(const char*);
    using GetString = char* (*)(void*, const char*);
    using GetInt = int (*)(void*, const char*);
    using GetStrv = char** (*)(void*, const char*);
    using Unref = void (*)(void*);
    using Free = void (*)(void*);
    using FreeStrv = void (*)(char**);

    SourceGetDefault sourceGetDefault = nullptr;
    SourceLookup sourceLookup = nullptr;
    SchemaUnref schemaUnref = nullptr;
    SettingsNew settingsNew = nullptr;
    GetString getString = nullptr;
    GetInt getInt = nullptr;
    GetStrv getStrv = nullptr;
    Unref objectUnref = nullptr;
    Free free = nullptr;
    FreeStrv freeStrv = nullptr;

    static const Gio* Load() {
        // A function-local static is initialised once, even under concurrent first calls. A null
        // result is cached too, so a machine without GIO pays for the dlopen only once.
        static const Gio* const loaded = [] () -> const Gio* {
            // The handle is never closed, which keeps the stored pointers valid for the whole
            // process.
            void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) return nullptr;
            static Gio gio;
            // Stores dlsym's result cast to the slot's own pointer type and reports whether the
            // symbol was found.
            const auto symbol = [&](auto& slot, const char* name) {
                slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
                return slot != nullptr;
            };
            // && stops at the first missing symbol; Load then gives null rather than a partly
            // filled table.
            const bool all = symbol(gio.sourceGetDefault, "g_settings_schema_source_get_default") &&
                             symbol(gio.sourceLookup, "g_settings_schema_source_lookup") &&
                             symbol(gio.schemaUnref, "g_settings_schema_unref") &&
                             symbol(gio.settingsNew, "g_settings_new") &&
                             symbol(gio.getString, "g_settings_get_string") &&
                             symbol(gio.getInt, "g_settings_get_int") && symbol(gio.getStrv, "g_settings_get_strv") &&
                             symbol(gio.objectUnref, "g_object_unref") && symbol(gio.free, "g_free") &&
                             symbol(gio.freeStrv, "g_strfreev");
            return all ? &gio : nullptr;
        }();
        return loaded;
    }

    bool HasSchema(const char* id) const {
        void* source = sourceGetDefault();
        if (source == nullptr) return false;
        // The third argument makes the lookup search parent sources as well; the returned
        // reference is released at once, since only presence matters.
        void* schema = sourceLookup(source, id, 1);
        if (schema == nullptr) return false;
        schemaUnref(schema);
        return true;
    }

    std::string String(void* settings, const char* key) const {
        // GIO returns a newly allocated copy, which is copied into the std::string before g_free
        // releases it.
        char* value = getString(settings, key);
        std::string text = value != nullptr ? value : "";
        free(value);
        return text;
    }
};

std::optional<GnomeProxySettings> ReadGnomeProxySettings(std::string_view scheme, const EnvironmentLookup& environment) {
    // The variable may list several desktops separated by colons, hence the substring match.
    const char* desktop = environment("XDG_CURRENT_DESKTOP");
    if (desktop == nullptr || !ContainsNoCase(desktop, "gnome")) {
        return std::nullopt;
    }
    const Gio* gio = Gio::Load();
    // Any scheme other than "https" reads the http child schema.
    const std::string child = scheme == "https" ? "org.gnome.system.proxy.https" : "org.gnome.system.proxy.http";
    // GSettings ends the process when asked for a schema that is not installed, so both are looked
    // up before any settings object is made.
    if (gio == nullptr || !gio->HasSchema("org.gnome.system.proxy") || !gio->HasSchema(child.c_str())) {
        return std::nullopt;
    }
    GnomeProxySettings result;
    void* settings = gio->settingsNew("org.gnome.system.proxy");
    result.mode = gio->String(settings, "mode");
    if (char** hosts = gio->getStrv(settings, "ignore-hosts")) {
        for (char** host = hosts; *host != nullptr; ++host) {
            if (!result.bypass.empty()) result.bypass += ',';
            result.bypass += *host;
        }
        gio->freeStrv(hosts);
    }
    gio->objectUnref(settings);
    // Only manual mode yields a named proxy; "auto" leaves proxy empty and is handled through
    // libproxy.
    if (result.mode == "manual") {
        void* schemeSettings = gio->settingsNew(child.c_str());
        const std::string host = gio->String(schemeSettings, "host");
        const int port = gio->getInt(schemeSettings, "port");
        gio->objectUnref(schemeSettings);
        if (!host.empty() && port > 0) {
            result.proxy = "http://" + host + ":" + std::to_string(port);
        }
    }
    // Returned for any GNOME session that has the schemas, so the caller sees the mode even when
    // proxy is empty.
    return result;
}

// libproxy, loaded at run time where it is installed. One factory serves the process: creating
// one loads libproxy's modules, which is too costly per request.
class LibProxy {
public:
    static LibProxy* Get() {
        // The same one-time initialisation as Gio::Load. Null when the library or either required
        // symbol is missing; free_proxies is optional, and without it Discover releases with
        // std::free.
        static LibProxy* const instance = [] () -> LibProxy* {
            void* library = dlopen("libproxy.so.1", RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) return nullptr;
            static LibProxy proxy;
            proxy.factoryNew_ = reinterpret_cast<FactoryNew>(dlsym(library, "px_proxy_factory_new"));
            proxy.getProxies_ = reinterpret_cast<GetProxies>(dlsym(library, "px_proxy_factory_get_proxies"));
            proxy.freeProxies_ = reinterpret_cast<FreeProxies>(dlsym(library, "px_proxy_factory_free_proxies"));
            if (proxy.factoryNew_ == nullptr || proxy.getProxies_ == nullptr) return nullptr;
            return &proxy;
        }();
        return instance;
    }

    std::string Discover(std::string_view url) {
        std::lock_guard lock(mutex_);
        // The factory is created lazily under the lock; if creation fails it stays null and the
        // next call tries again.
        if (factory_ == nullptr) factory_ = factoryNew_();
        if (factory_ == nullptr) return {};
        const std::string text(url);
        char** proxies = getProxies_(factory_, text.c_str());
        std::string found;
        for (char** proxy = proxies; proxy != nullptr && *proxy != nullptr; ++proxy) {
            if (found.empty() && std::string_view(*proxy) != "direct://") found = *proxy;
        }
        // Without px_proxy_factory_free_proxies, each string and then the array are released with
        // std::free; with it, that one call releases the whole list.
        for (char** proxy = proxies; proxy != nullptr && *proxy != nullptr; ++proxy) {
            if (freeProxies_ == nullptr) std::free(*proxy);
        }
        if (freeProxies_ != nullptr) {
            freeProxies_(proxies);
        } else {
            std::free(proxies);
        }
        return found;
    }

private:
    using FactoryNew = void* (*)();
    using GetProxies = char** (*)(void*, const char*);
    using FreeProxies = void (*)(char**);

    FactoryNew factoryNew_ = nullptr;
    GetProxies getProxies_ = nullptr;
    FreeProxies freeProxies_ = nullptr;
    // Serialises every use of the shared factory, its lazy creation included.
    std::mutex mutex_;
    void* factory_ = nullptr;
};

}  // namespace

// Starts with a default-constructed configuration, so the list is never empty and that entry
// always comes first.
std::vector<ProxyConfiguration> ProxyConfigurations(std::string_view scheme, const EnvironmentLookup& environment) {
    std::vector<ProxyConfiguration> configurations{ProxyConfiguration{}};
    const std::string named = scheme == "https"
                                  ? FirstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                  : FirstSet(environment, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    // Read even when a variable named a proxy, because GNOME's auto mode still adds Automatic
    // below.
    const std::optional<GnomeProxySettings> gnome = ReadGnomeProxySettings(scheme, environment);
    // A proxy variable wins over GNOME's manual proxy. E.g. https with HTTPS_PROXY set and GNOME
    // in auto mode gives the default entry, Named from HTTPS_PROXY with no_proxy as bypass, then
    // Automatic.
    if (!named.empty()) {
        configurations.push_back({ProxyKind::Named, named, FirstSet(environment, {"no_proxy", "NO_PROXY"})});
    } else if (gnome && !gnome->proxy.empty()) {
        configurations.push_back({ProxyKind::Named, gnome->proxy, gnome->bypass});
    }
    // Automatic is offered only when libproxy loads, since DiscoverProxy resolves it per URL.
    if (gnome && gnome->mode == "auto" && LibProxy::Get() != nullptr) {
        configurations.push_back({ProxyKind::Automatic, {}, {}});
    }
    return configurations;
}

std::string DiscoverProxy(std::string_view url) {
    LibProxy* libproxy = LibProxy::Get();
    // Empty both when libproxy is absent and when it finds no proxy for the URL.
    return libproxy != nullptr ? libproxy->Discover(url) : std::string();
}

}  // namespace Tav::Launcher
