// FaultyPublishedFiles: a test double that passes every call through to a real source (usually a
// FolderPublishedFiles over a temporary folder) and injects faults on chosen names:
//
//   CorruptOnce / CorruptAlways   the copy succeeds but one byte of what it wrote is wrong
//   FailWith                      the call fails with the given message, copying nothing
//   RefuseRanges                  FetchRange fails with `rangesUnsupported`, as a server that
//                                 answers a range request with the whole file
//   StopOnCall                    the n-th call requests a stop on the given source after its first
//                                 block was written, so the copy ends as a real stop would
//   StopAtCallStart               the n-th call requests a stop as it begins, before it copies
//                                 anything, so no call that starts after it copies a byte
//   Hold                          calls wait until ReleaseHeld or a stop (a slow block, without
//                                 any timing in the test); WaitForHeld lets the test see them wait
//
// It counts calls and delivered bytes per name, so tests can prove what was fetched again and
// what was not. Names are matched exactly as the caller passes them.
//
// Header-only so that any subsystem's tests can use it by linking tav_published.
// Threads: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "published/published_files.h"

namespace Tav::Testing {

using Launcher::FetchProgress;
using Launcher::FetchResult;
using Launcher::FetchStatus;
using Launcher::IPublishedFiles;
using Launcher::PublishedText;

class FaultyPublishedFiles final : public IPublishedFiles {
public:
    explicit FaultyPublishedFiles(std::shared_ptr<IPublishedFiles> inner)
        : inner_(std::move(inner)) {}

    // --- Faults -------------------------------------------------------------------------------
    void CorruptOnce(const std::string& name) { Set([&] { corruptOnce_.insert(name); }); }
    void CorruptAlways(const std::string& name) { Set([&] { corruptAlways_.insert(name); }); }
    void FailWith(const std::string& name, std::string message) {
        Set([&] { failures_[name] = std::move(message); });
    }
    void RefuseRanges(const std::string& name) { Set([&] { refuseRanges_.insert(name); }); }
    void SetSupportsRanges(bool supports) { Set([&] { supportsRanges_ = supports; }); }
    // The `call`-th call (1-based, Fetch and FetchRange together) of `name` requests a stop on
    // `source` once it has written its first block.
    void StopOnCall(const std::string& name, int call, std::stop_source source) {
        Set([&] { stops_[name] = {call, std::move(source)}; });
    }
    // The `call`-th call of `name` requests a stop on `source` as it begins: however the threads
    // are scheduled, it and every call that starts after it end without copying a byte.
    void StopAtCallStart(const std::string& name, int call, std::stop_source source) {
        Set([&] { startStops_[name] = {call, std::move(source)}; });
    }
    void Hold(const std::string& name) { Set([&] { held_.insert(name); }); }
    void ReleaseHeld() {
        Set([&] { held_.clear(); });
        changed_.notify_all();
    }
    // Waits until at least `count` calls are waiting in Hold; false after `timeout`.
    [[nodiscard]] bool WaitForHeld(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
    }

    // --- Counts -------------------------------------------------------------------------------
    [[nodiscard]] int FetchCalls(const std::string& name) const { return Get(fetchCalls_, name); }
    [[nodiscard]] int RangeCalls(const std::string& name) const { return Get(rangeCalls_, name); }
    [[nodiscard]] uint64_t BytesDelivered(const std::string& name) const {
        return Get(bytes_, name);
    }
    [[nodiscard]] int TotalCalls() const {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [name, count] : fetchCalls_) total += count;
        for (const auto& [name, count] : rangeCalls_) total += count;
        return total;
    }

    // --- IPublishedFiles ----------------------------------------------------------------------
    [[nodiscard]] std::string Location() const override { return inner_->Location(); }

    [[nodiscard]] PublishedText ReadText(std::string_view name, std::stop_token stop) override {
        return inner_->ReadText(name, std::move(stop));
    }

    [[nodiscard]] bool SupportsRanges() const override {
        std::lock_guard lock(mutex_);
        return supportsRanges_ && inner_->SupportsRanges();
    }

    [[nodiscard]] FetchResult Fetch(std::string_view name,
                                    const std::filesystem::path& destination, uint64_t size,
                                    std::stop_token stop,
                                    const FetchProgress& progress) override {
        const Plan plan = Begin(std::string(name), fetchCalls_, false, stop);
        if (plan.result) return *plan.result;
        StopAtStart(plan);
        const uint64_t before = SizeOf(destination);
        FetchResult result =
            inner_->Fetch(name, destination, size, stop, Counting(plan, progress));
        if (result.status == FetchStatus::Ok && plan.corrupt) {
            const uint64_t after = SizeOf(destination);
            FlipByte(destination, after > before ? after - 1 : before > 0 ? before - 1 : 0);
        }
        return result;
    }

    [[nodiscard]] FetchResult FetchRange(std::string_view name,
                                         const std::filesystem::path& destination,
                                         uint64_t offset, uint64_t length, std::stop_token stop,
                                         const FetchProgress& progress) override {
        const Plan plan = Begin(std::string(name), rangeCalls_, true, stop);
        if (plan.result) return *plan.result;
        StopAtStart(plan);
        FetchResult result = inner_->FetchRange(name, destination, offset, length, stop,
                                                Counting(plan, progress));
        if (result.status == FetchStatus::Ok && plan.corrupt && length > 0) {
            FlipByte(destination, offset);
        }
        return result;
    }

private:
    struct Plan {
        std::string name;
        std::optional<FetchResult> result;  // set: answer this instead of copying
        bool corrupt = false;
        std::stop_source stopAfterFirstBlock{std::nostopstate};
        std::stop_source stopAtStart{std::nostopstate};
    };

    // Outside the lock: the stop's callbacks are the caller's.
    static void StopAtStart(const Plan& plan) {
        if (plan.stopAtStart.stop_possible()) {
            std::stop_source source = plan.stopAtStart;
            source.request_stop();
        }
    }

    template <typename F>
    void Set(F change) {
        std::lock_guard lock(mutex_);
        change();
    }

    template <typename Map>
    typename Map::mapped_type Get(const Map& map, const std::string& name) const {
        std::lock_guard lock(mutex_);
        const auto it = map.find(name);
        return it == map.end() ? typename Map::mapped_type{} : it->second;
    }

    Plan Begin(std::string name, std::map<std::string, int>& calls, bool range,
               const std::stop_token& stop) {
        Plan plan;
        plan.name = name;
        std::unique_lock lock(mutex_);
        const int call = ++calls[name];
        if (held_.count(name) != 0) {
            ++waiting_;
            changed_.notify_all();
            std::condition_variable_any& cv = changed_;
            cv.wait(lock, stop, [&] { return held_.count(name) == 0; });
            --waiting_;
            if (stop.stop_requested()) {
                plan.result = FetchResult{FetchStatus::Stopped, {}, 0, false};
                return plan;
            }
        }
        if (const auto it = failures_.find(name); it != failures_.end()) {
            plan.result = FetchResult{FetchStatus::Failed, it->second, 0, false};
            return plan;
        }
        if (range && refuseRanges_.count(name) != 0) {
            plan.result = FetchResult{FetchStatus::Failed, "ranges refused", 0, true};
            return plan;
        }
        if (corruptOnce_.erase(name) != 0 || corruptAlways_.count(name) != 0) {
            plan.corrupt = true;
        }
        if (const auto it = stops_.find(name); it != stops_.end() && it->second.first == call) {
            plan.stopAfterFirstBlock = it->second.second;
        }
        if (const auto it = startStops_.find(name); it != startStops_.end() && it->second.first == call) {
            plan.stopAtStart = it->second.second;
        }
        return plan;
    }

    FetchProgress Counting(const Plan& plan, const FetchProgress& progress) {
        return [this, name = plan.name, stopper = plan.stopAfterFirstBlock,
                &progress](uint64_t count) mutable {
            {
                std::lock_guard lock(mutex_);
                bytes_[name] += count;
            }
            if (progress) progress(count);
            if (stopper.stop_possible()) {
                stopper.request_stop();
                stopper = std::stop_source(std::nostopstate);
            }
        };
    }

    static uint64_t SizeOf(const std::filesystem::path& path) {
        std::error_code error;
        const uint64_t size = std::filesystem::file_size(path, error);
        return error ? 0 : size;
    }

    // Inverts one byte; an empty file gets one stray byte instead.
    static void FlipByte(const std::filesystem::path& path, uint64_t offset) {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        if (SizeOf(path) == 0) {
            file.put('x');
            return;
        }
        file.seekg(static_cast<std::streamoff>(offset));
        const char byte = static_cast<char>(file.get());
        file.seekp(static_cast<std::streamoff>(offset));
        file.put(static_cast<char>(~byte));
    }

    std::shared_ptr<IPublishedFiles> inner_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::set<std::string> corruptOnce_, corruptAlways_, refuseRanges_, held_;
    std::map<std::string, std::string> failures_;
    std::map<std::string, std::pair<int, std::stop_source>> stops_;
    std::map<std::string, std::pair<int, std::stop_source>> startStops_;
    std::map<std::string, int> fetchCalls_, rangeCalls_;
    std::map<std::string, uint64_t> bytes_;
    bool supportsRanges_ = true;
    int waiting_ = 0;
};

}  // namespace Tav::Testing
