// ExeSelfUpdater: keeps the launcher up to date from a launcher releases location.
//
// Check reads "launcher.txt" there, and when a newer release is published, downloads its
// executable into ".update/<E>.new" beside the running executable <E> and verifies it completely
// (size, SHA-256, the same signer as the running launcher, the version stamp); only then does it
// report SelfUpdateReady. Apply verifies the staged file again, swaps it with the running
// executable (see launcher_swap.h), restarts into it and waits for the new launcher to confirm its
// start; a new launcher that does not confirm is ended, the previous one is put back, and its
// version goes into ".update/rejected.txt" so that later checks skip it. Leftovers of earlier
// swaps (<E>.old, <E>.rejected and their numbered variants) are removed by the next check.
//
// Launchers started from the same folder take turns: each check and each apply holds the folder's
// UpdateLock. Both wait for it at most `lockPatience` and then give up with a message (the next
// check tries again); a stop (the destructor's) ends the wait at once, without a result.
//
// A release whose swap failed (the running file could not be moved aside, or the new one not put
// in place: the folder's permissions or file system refuse it) is not downloaded again during this
// run; later checks report why instead. A newer release is tried as usual.
//
// Whatever touches trust, version stamps, processes or the window comes in as a function, so the
// logic runs in tests without them.
//
// Threads: Check, Apply and the destructor are called on the UI thread; Check and Apply return at
// once and never wait for a worker. Each call runs on a new worker thread, which is handed the
// previous one and waits for it there, so the work of two calls never overlaps. A Check while an
// earlier check is still under way starts nothing: that check's result, still to come, answers
// it. Results reach the sink only through EventLoop::Post. The destructor stops the workers (a
// read, a download or a wait for the lock ends early) and waits for them; an Apply that is
// waiting for the new launcher's confirmation is waited for too.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/build_version.h"
#include "core/component_interfaces.h"
#include "core/event_loop.h"
#include "published/published_files.h"
#include "selfupdate/held_file.h"
#include "selfupdate/release_file.h"

namespace Tav::Launcher {

class ExeSelfUpdater final : public ISelfUpdater {
public:
    // The signer text of a downloaded release, held open, or nothing (SignerOfHeld in the launcher).
    using ReleaseSignerFunction = std::function<std::optional<std::string>(const HeldFile&)>;
    // The signer text of the running launcher's file, or nothing (RunningSignerOf in the launcher).
    using SignerFunction = std::function<std::optional<std::string>(const std::filesystem::path&)>;
    // The version stamp of a downloaded release, held open, or nothing (ReadHeldFileVersion in the
    // launcher).
    using VersionFunction = std::function<std::optional<BuildVersion>(const HeldFile&)>;
    // Starts the executable at the path with the launcher's own arguments and returns whether it
    // confirmed its start (RestartAndConfirm with 30000 ms in the launcher).
    using RestartFunction = std::function<bool(const std::filesystem::path&)>;
    // Asks the launcher to close; called on the worker thread, so it may only post.
    using CloseFunction = std::function<void()>;

    // How long a check or an apply waits for another launcher of the folder to finish its own.
    static constexpr std::chrono::milliseconds kLockPatience{10000};

    // `ownPath`: full path of the running executable. `runningVersion`: its stamp, 0.0.0.0 when it
    // has none. `signer` judges a new release with every check, the validity period included
    // (SignerOf); `ownSigner` names the running launcher, whose signature was judged when it was
    // installed and does not expire (SignerOf without the validity period). The loop and the
    // functions must outlive the updater.
    ExeSelfUpdater(EventLoop& loop, std::filesystem::path ownPath, std::shared_ptr<IPublishedFiles> releases,
                   BuildVersion runningVersion, ReleaseSignerFunction signer, SignerFunction ownSigner,
                   VersionFunction version, RestartFunction restart, CloseFunction close,
                   std::chrono::milliseconds lockPatience = kLockPatience);
    ~ExeSelfUpdater() override;
    ExeSelfUpdater(const ExeSelfUpdater&) = delete;
    ExeSelfUpdater& operator=(const ExeSelfUpdater&) = delete;

    void Check(IEventSink& sink) override;
    void Apply(IEventSink& sink) override;

    // The staging folder ".update" beside the executable at `ownPath`.
    [[nodiscard]] static std::filesystem::path StagingFolder(const std::filesystem::path& ownPath);
    // The staged download: the executable's file name + ".new" in the staging folder.
    [[nodiscard]] static std::filesystem::path StagedPath(const std::filesystem::path& ownPath);
    // "rejected.txt" in the staging folder.
    [[nodiscard]] static std::filesystem::path RejectedPath(const std::filesystem::path& ownPath);

private:
    // A release whose swap failed during this run, and why.
    struct FailedSwap {
        BuildVersion version;
        std::string reason;
    };

    // Starts `work` on a new worker that first waits for the previous one; false when the thread
    // cannot be started.
    [[nodiscard]] bool StartWorker(std::function<void(std::stop_token)> work);
    [[nodiscard]] LauncherEvent RunCheck(std::stop_token stop);
    [[nodiscard]] LauncherEvent VerifyDownload(const HeldFile& staged, const ReleaseInfo& release,
                                               const std::string& runningSigner, std::stop_token stop);
    [[nodiscard]] std::optional<LauncherEvent> RunApply(std::stop_token stop);
    void RemoveLeftovers() const;
    [[nodiscard]] std::string BusyMessage(const std::string& start) const;

    EventLoop& loop_;
    const std::filesystem::path ownPath_;
    const std::shared_ptr<IPublishedFiles> releases_;
    const BuildVersion runningVersion_;
    const ReleaseSignerFunction signer_;
    const VersionFunction version_;
    const SignerFunction ownSigner_;
    const RestartFunction restart_;
    const CloseFunction close_;
    const std::chrono::milliseconds lockPatience_;

    // Written and read by the workers only, one after the other (each waits for the previous).
    std::optional<ReleaseInfo> staged_;
    std::string runningSigner_;
    std::optional<FailedSwap> failedSwap_;

    // Set by Check on the UI thread, cleared by the check's worker just before it posts its result.
    std::atomic<bool> checking_ = false;
    std::jthread worker_;  // last: stopped and joined before the members above go
};

}  // namespace Tav::Launcher
