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
// UpdateLock (a check waits for it, and gives up quietly when stopped meanwhile).
//
// Whatever touches trust, version stamps, processes or the window comes in as a function, so the
// logic runs in tests without them.
//
// Threads: Check, Apply and the destructor are called on the UI thread. Each runs on the
// updater's single worker thread, which joins the previous one first; results reach the sink only
// through EventLoop::Post. The destructor stops a running check (a read or download ends early)
// and waits for the worker; an Apply that is waiting for the new launcher is waited for too.
#pragma once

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
#include "selfupdate/release_file.h"

namespace Tav::Launcher {

class ExeSelfUpdater final : public ISelfUpdater {
public:
    // The signer text of a file, or nothing (SignerOf in the launcher).
    using SignerFunction = std::function<std::optional<std::string>(const std::filesystem::path&)>;
    // The version stamp of a file, or nothing (ReadFileVersion in the launcher).
    using VersionFunction = std::function<std::optional<BuildVersion>(const std::filesystem::path&)>;
    // Starts the executable at the path with the launcher's own arguments and returns whether it
    // confirmed its start (RestartAndConfirm with 30000 ms in the launcher).
    using RestartFunction = std::function<bool(const std::filesystem::path&)>;
    // Asks the launcher to close; called on the worker thread, so it may only post.
    using CloseFunction = std::function<void()>;

    // `ownPath`: full path of the running executable. `runningVersion`: its stamp, 0.0.0.0 when it
    // has none. The loop and the functions must outlive the updater.
    ExeSelfUpdater(EventLoop& loop, std::filesystem::path ownPath, std::shared_ptr<IPublishedFiles> releases,
                   BuildVersion runningVersion, SignerFunction signer, VersionFunction version,
                   RestartFunction restart, CloseFunction close);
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
    [[nodiscard]] LauncherEvent RunCheck(std::stop_token stop);
    [[nodiscard]] LauncherEvent VerifyDownload(const ReleaseInfo& release, const std::string& runningSigner,
                                               std::stop_token stop);
    [[nodiscard]] std::optional<LauncherEvent> RunApply();
    void RemoveLeftovers() const;

    EventLoop& loop_;
    const std::filesystem::path ownPath_;
    const std::shared_ptr<IPublishedFiles> releases_;
    const BuildVersion runningVersion_;
    const SignerFunction signer_;
    const VersionFunction version_;
    const RestartFunction restart_;
    const CloseFunction close_;

    // Written by the check's worker, read by Apply's worker after joining it.
    std::optional<ReleaseInfo> staged_;
    std::string runningSigner_;

    std::jthread worker_;  // last: stopped and joined before the members above go
};

}  // namespace Tav::Launcher
