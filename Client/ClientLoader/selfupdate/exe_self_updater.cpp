#include "selfupdate/exe_self_updater.h"

#include <exception>
#include <fstream>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "core/text.h"
#include "selfupdate/executable_file.h"
#include "selfupdate/launcher_swap.h"
#include "selfupdate/update_lock.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;

fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += std::string(suffix);
    return result;
}

// Release versions compare part by part, from major to build.
bool IsNewer(const BuildVersion& candidate, const BuildVersion& running) {
    const auto parts = [](const BuildVersion& v) { return std::tuple(v.major, v.minor, v.patch, v.build); };
    return parts(candidate) > parts(running);
}

std::optional<BuildVersion> ReadRejectedVersion(const fs::path& path) {
    try {
        return ParseBuildVersion(ReadExecutableFile(path, 4096));
    } catch (const std::exception&) {
        return std::nullopt;  // no file, or not readable: nothing was rejected
    }
}

void DeleteQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

// The message when another launcher of the folder held the update lock for the whole patience.
std::string ExeSelfUpdater::BusyMessage(const std::string& start) const {
    return start + "another launcher in " + PathForMessage(ownPath_.parent_path()) +
           " is updating it; this launcher tries again later.";
}

ExeSelfUpdater::ExeSelfUpdater(EventLoop& loop, fs::path ownPath, std::shared_ptr<IPublishedFiles> releases,
                               BuildVersion runningVersion, ReleaseSignerFunction signer, SignerFunction ownSigner,
                               VersionFunction version, RestartFunction restart, CloseFunction close,
                               std::chrono::milliseconds lockPatience)
    : loop_(loop),
      ownPath_(std::move(ownPath)),
      releases_(std::move(releases)),
      runningVersion_(runningVersion),
      signer_(std::move(signer)),
      version_(std::move(version)),
      ownSigner_(std::move(ownSigner)),
      restart_(std::move(restart)),
      close_(std::move(close)),
      lockPatience_(lockPatience) {}

ExeSelfUpdater::~ExeSelfUpdater() {
    if (worker_.joinable()) {
        worker_.request_stop();  // reaches the workers it waits for, too
        worker_.join();
    }
}

fs::path ExeSelfUpdater::StagingFolder(const fs::path& ownPath) { return ownPath.parent_path() / ".update"; }

fs::path ExeSelfUpdater::StagedPath(const fs::path& ownPath) {
    return StagingFolder(ownPath) / WithSuffix(ownPath.filename(), ".new");
}

fs::path ExeSelfUpdater::RejectedPath(const fs::path& ownPath) { return StagingFolder(ownPath) / "rejected.txt"; }

bool ExeSelfUpdater::StartWorker(std::function<void(std::stop_token)> work) {
    // The previous worker may be blocked for long (a silent server, the lock of another launcher,
    // the wait for a new launcher's confirmation): the new worker waits for it, never the UI
    // thread. A stop of the new worker (the destructor's) reaches the previous one too.
    std::jthread previous = std::move(worker_);
    try {
        worker_ = std::jthread([previous = std::move(previous), work = std::move(work)](std::stop_token stop) mutable {
            if (previous.joinable()) {
                const std::stop_callback forward(stop, [&previous] { previous.request_stop(); });
                previous.join();
            }
            work(stop);
        });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void ExeSelfUpdater::Check(IEventSink& sink) {
    // A check still under way (a slow download, a server that does not answer) answers this one
    // too: starting another behind it would only line up workers, one a minute.
    if (checking_.exchange(true)) return;
    const bool started = StartWorker([this, &sink](std::stop_token stop) {
        LauncherEvent result = stop.stop_requested() ? LauncherEvent(Events::SelfUpdateNotNeeded{}) : RunCheck(stop);
        checking_ = false;
        loop_.Post(sink, std::move(result));
    });
    if (!started) {
        checking_ = false;
        sink.OnEvent(Events::SelfUpdateCheckFailed{"Cannot start checking for a launcher update."});
    }
}

void ExeSelfUpdater::Apply(IEventSink& sink) {
    const bool started = StartWorker([this, &sink](std::stop_token stop) {
        if (stop.stop_requested()) return;
        if (std::optional<LauncherEvent> result = RunApply(stop)) loop_.Post(sink, std::move(*result));
    });
    if (!started) sink.OnEvent(Events::SelfUpdateFailed{"Cannot start the launcher update."});
}

void ExeSelfUpdater::RemoveLeftovers() const {
    // Names compared as the file system compares them (on Windows without letter case).
    const std::string old = ComparableFileName(WithSuffix(ownPath_.filename(), ".old"));
    const std::string rejected = ComparableFileName(WithSuffix(ownPath_.filename(), ".rejected"));
    std::error_code error;
    for (fs::directory_iterator it(ownPath_.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string entry = ComparableFileName(it->path().filename());
        if (entry.empty()) continue;
        if (entry == old || entry == rejected || entry.starts_with(old + "-") || entry.starts_with(rejected + "-")) {
            DeleteQuietly(it->path());
        }
    }
}

LauncherEvent ExeSelfUpdater::RunCheck(std::stop_token stop) {
    try {
        // 1. A staged release lives only until the next check.
        staged_.reset();
        // Another launcher of this folder may be checking or swapping: wait for it, for a while.
        const std::optional<UpdateLock> lock = UpdateLock::Acquire(ownPath_.parent_path(), stop, lockPatience_);
        if (!lock) {
            if (stop.stop_requested()) return Events::SelfUpdateNotNeeded{};
            return Events::SelfUpdateCheckFailed{BusyMessage("Cannot check for a launcher update: ")};
        }
        // 2, 3. Leftovers of earlier swaps go, unless this launcher is itself the one that was
        // rejected (then they are the launcher that should be running).
        const std::optional<BuildVersion> rejected = ReadRejectedVersion(RejectedPath(ownPath_));
        if (!rejected || *rejected != runningVersion_) RemoveLeftovers();
        // 4. Every download starts afresh.
        const fs::path staged = StagedPath(ownPath_);
        DeleteQuietly(staged);

        // 5, 6. The release file.
        const PublishedText text = releases_->ReadText(kReleaseFileName, stop);
        if (!text.text) {
            if (stop.stop_requested()) return Events::SelfUpdateNotNeeded{};
            return Events::SelfUpdateCheckFailed{"Cannot check for a launcher update: " + text.error};
        }
        const std::optional<ReleaseInfo> release = ParseReleaseFile(*text.text);
        if (!release) return Events::SelfUpdateCheckFailed{"The published launcher release is damaged."};
        const std::string version = ToString(release->version);

        // 7, 8. Only a newer release with a build number, and not one that failed here before.
        if (release->version.build == 0) {
            return Events::SelfUpdateCheckFailed{"The launcher published as " + version +
                                                 " has no build number; it is not installed."};
        }
        if (!IsNewer(release->version, runningVersion_) || (rejected && *rejected == release->version)) {
            return Events::SelfUpdateNotNeeded{};
        }
        // Nothing larger than a launcher can be is downloaded (the readers would refuse it anyway).
        if (release->size > kMaxExecutableSize) {
            return Events::SelfUpdateCheckFailed{"The launcher published as " + version + " is " +
                                                 std::to_string(release->size) + " bytes, more than the " +
                                                 std::to_string(kMaxExecutableSize) +
                                                 " bytes a launcher may have; it is not installed."};
        }
        // This run could not swap that release in: the same swap would fail again.
        if (failedSwap_ && failedSwap_->version == release->version) {
            return Events::SelfUpdateCheckFailed{"The launcher " + version + " cannot be installed here (" +
                                                 failedSwap_->reason +
                                                 "); it is tried again when the launcher starts next."};
        }

        // 9. Without a signer of its own the launcher cannot tell a genuine update. Its own
        //    signature was judged when it was installed; an expired certificate does not end
        //    its updates.
        const std::optional<std::string> runningSigner = ownSigner_(ownPath_);
        if (!runningSigner) {
            return Events::SelfUpdateCheckFailed{
                "This launcher is not signed, so it cannot tell a genuine update and does not update itself."};
        }

        // 10, 11. Download.
        fs::create_directories(StagingFolder(ownPath_));
        const FetchResult fetched = releases_->Fetch(release->file, staged, release->size, stop, {});
        if (fetched.status != FetchStatus::Ok) {
            DeleteQuietly(staged);
            if (fetched.status == FetchStatus::Failed && !stop.stop_requested()) {
                return Events::SelfUpdateCheckFailed{"Cannot download the launcher " + version + ": " + fetched.error};
            }
            return Events::SelfUpdateNotNeeded{};
        }

        // 12 to 15. Verify; a download that fails any test never stays on disk.
        try {
            std::optional<HeldFile> held(std::in_place, staged);
            LauncherEvent result = VerifyDownload(*held, *release, *runningSigner, stop);
            held.reset();  // closed before it may be deleted
            if (!std::holds_alternative<Events::SelfUpdateReady>(result)) DeleteQuietly(staged);
            return result;
        } catch (...) {
            DeleteQuietly(staged);
            throw;
        }
    } catch (const std::exception& error) {
        // 16.
        return Events::SelfUpdateCheckFailed{std::string("Cannot download the launcher update: ") + error.what()};
    }
}

LauncherEvent ExeSelfUpdater::VerifyDownload(const HeldFile& staged, const ReleaseInfo& release,
                                             const std::string& runningSigner, std::stop_token stop) {
    const std::string version = ToString(release.version);
    // 12. Size first: the hash is computed only for a file of the right size.
    if (staged.Size() != release.size) {
        return Events::SelfUpdateCheckFailed{"The launcher " + version + " download does not match its release."};
    }
    const std::optional<std::string> sha256 = staged.Sha256(stop);
    if (!sha256) return Events::SelfUpdateNotNeeded{};  // stopped
    if (*sha256 != release.sha256) {
        return Events::SelfUpdateCheckFailed{"The launcher " + version + " download does not match its release."};
    }
    // 13. The same signer as this launcher, byte for byte.
    const std::optional<std::string> signer = signer_(staged);
    if (!signer || *signer != runningSigner) {
        return Events::SelfUpdateCheckFailed{"The launcher " + version + " is not signed by " + runningSigner +
                                             "; it is not installed."};
    }
    // 14. Stamped with the version it was published as.
    const std::optional<BuildVersion> stamped = version_(staged);
    if (!stamped || *stamped != release.version) {
        return Events::SelfUpdateCheckFailed{"The launcher published as " + version + " is stamped " +
                                             (stamped ? ToString(*stamped) : std::string("with no version")) +
                                             "; it is not installed."};
    }
    // 15.
    staged_ = release;
    runningSigner_ = runningSigner;
    return Events::SelfUpdateReady{version};
}

std::optional<LauncherEvent> ExeSelfUpdater::RunApply(std::stop_token stop) {
    const fs::path staged = StagedPath(ownPath_);
    // Held until the swap is done or undone: no other launcher's check touches the files meanwhile.
    const std::optional<UpdateLock> lock = UpdateLock::Acquire(ownPath_.parent_path(), stop, lockPatience_);
    if (!lock && stop.stop_requested()) return std::nullopt;  // closing: nothing has changed
    // 1.
    std::error_code statusError;
    if (!staged_ || !fs::exists(fs::symlink_status(staged, statusError))) {
        return Events::SelfUpdateFailed{"The downloaded launcher is gone."};
    }
    // 2.
    const ReleaseInfo release = *staged_;
    const std::string version = ToString(release.version);
    if (!lock) return Events::SelfUpdateFailed{BusyMessage("Cannot install the launcher " + version + ": ")};

    // 3. Verify again: the file lay on disk since the check. From here to the rename it is held
    //    open, read and renamed through one handle (on Windows nobody else may write it meanwhile),
    //    so what takes the launcher's name is what was verified.
    std::optional<HeldFile> held;
    bool unchanged = false;
    try {
        held.emplace(staged);
        unchanged = held->Size() == release.size && held->Sha256(stop) == release.sha256;
        if (unchanged) {
            const std::optional<std::string> signer = signer_(*held);
            const std::optional<BuildVersion> stamped = version_(*held);
            unchanged = signer && *signer == runningSigner_ && stamped && *stamped == release.version;
        }
    } catch (...) {
        unchanged = false;
    }
    if (stop.stop_requested()) return std::nullopt;  // closing before the swap: nothing has changed
    if (!unchanged) {
        held.reset();
        DeleteQuietly(staged);
        return Events::SelfUpdateFailed{"The downloaded launcher " + version +
                                        " changed after it was checked; it is not installed."};
    }

    // 4, 5. The running file gets a second name; its own path keeps working.
    const fs::path aside = UniqueAsideName(WithSuffix(ownPath_, ".old"));
    if (const int error = MoveAside(ownPath_, aside); error != 0) {
        failedSwap_ = FailedSwap{release.version, "the running launcher cannot be moved aside: " + SystemErrorText(error)};
        return Events::SelfUpdateFailed{"Cannot move the running launcher aside: " + SystemErrorText(error)};
    }

    // 6. The new file takes the own path in one rename.
    if (const int placeError = PutInPlace(*held, ownPath_, aside); placeError != 0) {
        failedSwap_ = FailedSwap{release.version, "the new launcher cannot be put in place: " + SystemErrorText(placeError)};
        const int backError = PutBack(aside, ownPath_);
        if (backError == 0) {
            return Events::SelfUpdateFailed{"Cannot put the new launcher in place: " + SystemErrorText(placeError)};
        }
        return Events::SelfUpdateFailed{"Cannot put the new launcher in place (" + SystemErrorText(placeError) +
                                        "), and the previous launcher could not be put back: " +
                                        SystemErrorText(backError)};
    }
    held.reset();  // the new launcher must be free to start, and to be put aside if it fails

    // 7. The new launcher confirmed: this one closes.
    if (restart_(ownPath_)) {
        close_();
        return std::nullopt;
    }

    // 8. It did not: put this launcher back and never try that release again.
    const int backError = PutBack(aside, ownPath_);
    std::error_code ignored;
    fs::create_directories(StagingFolder(ownPath_), ignored);
    const fs::path rejectedPath = RejectedPath(ownPath_);
    fs::remove(rejectedPath, ignored);  // a symbolic link there is replaced, not written through
    {
        std::ofstream out(rejectedPath, std::ios::binary | std::ios::trunc);
        out << version;
    }
    if (backError != 0) {
        return Events::SelfUpdateFailed{"The launcher " + version +
                                        " did not start, and the previous launcher could not be put back: " +
                                        SystemErrorText(backError)};
    }
    return Events::SelfUpdateFailed{"The launcher " + version + " did not start; staying on " +
                                    ToString(runningVersion_) + "."};
}

}  // namespace Tav::Launcher
