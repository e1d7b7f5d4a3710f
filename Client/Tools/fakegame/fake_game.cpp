// tav-fakegame: a stand-in for the game.
//
// It records how it was started, then stays up for a while and exits with a chosen code. All of
// its settings come from the environment, so that its arguments stay exactly those the launcher
// gave it:
//
//   TAV_FAKEGAME_RECORD     file to write the record to (written whole, then renamed into place,
//                           so a reader never sees half of it); without it the record goes to
//                           standard output
//   TAV_FAKEGAME_ENV        comma-separated names of environment variables to record
//   TAV_FAKEGAME_RUN_MS     milliseconds to stay up after recording (default 0)
//   TAV_FAKEGAME_EXIT_CODE  exit code (default 0)
//
// The record is one "name=value" line per item: "pid", "cwd", one "arg" per argument (argv[0]
// first; on Windows as CommandLineToArgvW splits the command line), one "fd" per open file
// descriptor (Linux only) and "env.NAME" for each recorded variable that is set. In values a
// backslash is written "\\", a line feed "\n" and a carriage return "\r".
#include "fake_game.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace Tav::FakeGame {

namespace {

std::string Escape(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

long NumberFromEnvironment(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

bool WriteRecord(const std::string& record) {
    const char* path = std::getenv("TAV_FAKEGAME_RECORD");
    if (path == nullptr || *path == '\0') {
        return std::fwrite(record.data(), 1, record.size(), stdout) == record.size() &&
               std::fflush(stdout) == 0;
    }
    const std::string temporary = std::string(path) + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    if (std::fclose(file) != 0 || !written) {
        return false;
    }
    // std::filesystem's rename replaces the record on every system (the C rename does not on
    // Windows).
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

}  // namespace

int Run(const Start& start) {
    std::string record = "pid=" + std::to_string(start.pid) + "\n";
    if (start.cwd) {
        record += "cwd=" + Escape(*start.cwd) + "\n";
    }
    for (const std::string& argument : start.arguments) {
        record += "arg=" + Escape(argument) + "\n";
    }
    for (const std::string& fd : start.descriptors) {
        record += "fd=" + fd + "\n";
    }
    if (const char* names = std::getenv("TAV_FAKEGAME_ENV"); names != nullptr) {
        std::string_view rest = names;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string name(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (const char* value = std::getenv(name.c_str()); !name.empty() && value != nullptr) {
                record += "env." + name + "=" + Escape(value) + "\n";
            }
        }
    }
    if (!WriteRecord(record)) {
        std::fprintf(stderr, "tav-fakegame: cannot write the record\n");
        return 120;
    }
    const long runMs = NumberFromEnvironment("TAV_FAKEGAME_RUN_MS", 0);
    if (runMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
    }
    return static_cast<int>(NumberFromEnvironment("TAV_FAKEGAME_EXIT_CODE", 0));
}

}  // namespace Tav::FakeGame
