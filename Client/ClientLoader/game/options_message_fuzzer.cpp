// Feeds arbitrary page messages to the options handler. Besides memory errors it checks the
// handler's promise: a message that gets no reply writes nothing, and a setOptions message is
// answered exactly when it parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game/options_message.h"

namespace {

class CountingSettings final : public Tav::Launcher::IClientSettings {
public:
    Tav::Launcher::ClientOptions Load() override { return {}; }
    void Save(const Tav::Launcher::ClientOptionsChange&) override { ++writes; }
    void SetGraphicsDetectPending(bool) override { ++writes; }
    int writes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The page's messages are small; longer inputs only slow the search down.
    if (size > 4096) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CountingSettings settings;
    const bool replied = Tav::Launcher::HandleOptionsMessage(text, settings).has_value();
    const bool keyword = text == "options" || text == "resetQualitySettings";
    const bool parsed = Tav::Launcher::ParseSetOptionsMessage(text).has_value();
    if (replied != (keyword || parsed) || (!replied && settings.writes != 0)) {
        std::abort();
    }
    return 0;
}
