#include "folders/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <cerrno>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "folders/resolve.hpp"

namespace quillomar::folders {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Everything that changes a tree; reads and opens are no change.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

struct StopSignal {
    UniqueFd fd;
    std::atomic<bool> requested{false};
    std::atomic<bool> root_lost{false};  // the folder is not at its path: nothing is watched
};

// What tells that the folder itself went (deleted, moved away, its file system unmounted).
constexpr std::uint32_t kRootGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// What tells that a folder appeared in the parent under the root's name.
// The longest the first scan waits for its gate.
constexpr std::chrono::seconds kGateWait{10};
constexpr std::uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// The watcher thread's own state; nothing here is shared with other threads but `stop`.
class Loop {
public:
    Loop(fs::path root, UniqueFd ino, int root_wd, std::shared_ptr<StopSignal> stop, std::function<void()> on_change,
         std::shared_ptr<ScanGate> gate)
        : root_(std::move(root)),
          ino_(std::move(ino)),
          stop_(std::move(stop)),
          on_change_(std::move(on_change)),
          gate_(std::move(gate)),
          root_wd_(root_wd) {
        created_ = watch_start();
        remember(root_wd, root_);
    }

    void run() {
        // The first scan runs here, not in `watch_tree`: a large tree must not hold up the caller.
        // Events of the directories already watched wait in the queue meanwhile; a directory whose
        // entries changed before its own watch was added is found by its times. Either way the
        // changes of the whole scan end in one notice, never in one per change.
        if (!wait_for_gate()) return;
        bool pending = initial_scan();
        bool sent = false;
        Clock::time_point last{};
        for (;;) {
            int timeout = -1;
            if (pending) {
                auto due = last + kNoticeInterval;
                auto now = Clock::now();
                timeout =
                    due <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
            }
            pollfd fds[2] = {{ino_.get(), POLLIN, 0}, {stop_->fd.get(), POLLIN, 0}};
            int n = ::poll(fds, 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                log_line("folders", "folder watcher stopped: " + last_os_error());
                return;
            }
            if (fds[1].revents || stop_->requested.load()) return;
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                log_line("folders", "folder watcher stopped: its inotify descriptor failed");
                return;
            }
            if (fds[0].revents & POLLIN) pending = drain() || pending;
            if (pending) {
                auto now = Clock::now();
                if (!sent || now - last >= kNoticeInterval) {
                    notify();
                    last = now;
                    sent = true;
                    pending = false;
                }
            }
        }
    }

private:
    void notify() {
        try {
            if (on_change_) on_change_();
        } catch (...) {
            // A failing notice must not end the watching.
        }
    }

    // Reads every queued event; true when one of them is a change.
    bool drain() {
        alignas(inotify_event) char buf[64 * 1024];
        bool changed = false;
        for (;;) {
            ssize_t n = ::read(ino_.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // EAGAIN: queue empty
            }
            if (n == 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                changed = handle(*ev) || changed;
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return changed;
    }

    bool handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost, directory creations among them: watch whatever is there now.
            if (root_wd_ < 0) return reattach();
            scan_below(root_);
            return true;
        }
        if (ev.wd == root_wd_ && (ev.mask & kRootGone)) {
            lose_root();
            return true;
        }
        if (ev.wd == parent_wd_ && parent_wd_ >= 0) {
            if (ev.mask & IN_IGNORED) {
                parent_wd_ = -1;  // the parent went too: only the next watch_all looks again
                return false;
            }
            if (ev.len > 0 && root_.filename() == ev.name && (ev.mask & IN_ISDIR)) return reattach();
            return false;
        }
        auto it = dirs_.find(ev.wd);
        if (ev.mask & IN_IGNORED) {
            if (it != dirs_.end()) forget(it);
            return false;
        }
        if (it == dirs_.end()) return false;  // late event of a directory already dropped
        if ((ev.mask & IN_ISDIR) && ev.len > 0) {
            fs::path child = it->second / ev.name;
            if (ev.mask & (IN_CREATE | IN_MOVED_TO))
                scan(child);
            else if (ev.mask & IN_MOVED_FROM)
                drop(child);
        }
        return true;
    }

    // False when the watcher was stopped while the gate was closed. A page that never finishes
    // loading must not leave the tree unwatched: after a while the scan starts anyway.
    bool wait_for_gate() {
        auto gate = std::move(gate_);
        if (!gate || gate->fd() < 0) return true;
        const auto until = Clock::now() + kGateWait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            pollfd fds[2] = {{gate->fd(), POLLIN, 0}, {stop_->fd.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(left));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return true;  // scanning now beats never
            }
            if (fds[1].revents || stop_->requested.load()) return false;
            if (fds[0].revents) return true;
        }
    }

    // True when something in the tree changed while it was scanned.
    bool initial_scan() {
        scan_started_ = created_;
        scan_below(root_);
        scan_started_.reset();
        bool changed = changed_during_scan_;
        // Whatever was queued meanwhile; handling it may scan further directories.
        if (!stop_->requested.load()) changed = drain() || changed;
        return changed;
    }

    // Watches `dir` (never through a link) and everything below it.
    void scan(const fs::path& dir) {
        std::vector<fs::path> todo{dir};
        while (!todo.empty() && !stop_->requested.load()) {
            fs::path p = std::move(todo.back());
            todo.pop_back();
            int wd = ::inotify_add_watch(ino_.get(), p.c_str(), kMask | IN_DONT_FOLLOW);
            if (wd < 0) {
                if (errno == ENOSPC && !warned_) {
                    warned_ = true;
                    log_line("folders", "inotify watch limit reached; part of a folder is not watched");
                }
                continue;
            }
            remember(wd, p);
            list_subdirs(p, O_NOFOLLOW, todo, scan_started_ ? &changed_during_scan_ : nullptr, scan_started_);
        }
    }

    // The directories below `dir`, which is already watched.
    void scan_below(const fs::path& dir) {
        std::vector<fs::path> subdirs;
        list_subdirs(dir, 0, subdirs);
        for (auto& sub : subdirs) scan(sub);
    }

    // With `changed_since`, also sets `*changed` when the directory's entries changed after that
    // time (before its watch could see them).
    static void list_subdirs(const fs::path& dir, int extra_flags, std::vector<fs::path>& out, bool* changed = nullptr,
                             const std::optional<timespec>& changed_since = std::nullopt) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
        if (fd < 0) return;
        if (changed && changed_since && !*changed) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && (after(st.st_mtim, *changed_since) || after(st.st_ctim, *changed_since)))
                *changed = true;
        }
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) out.push_back(dir / e->d_name);
        }
        ::closedir(d);
    }

    // Stops watching `dir` and everything below it (moved out of the tree, or away inside it,
    // where its new place is watched afresh).
    // Walks only the subtree's own entries of the path index, so a move costs in proportion
    // to what moved, not to the whole tree.
    void drop(const fs::path& dir) {
        const std::string self = dir.string();
        const std::string below = self.ends_with('/') ? self : self + '/';
        std::vector<int> gone;
        auto take = [&](auto it, auto in_range) {
            for (; it != by_path_.end() && in_range(it->first); ++it)
                if (it->first != root_.native()) gone.push_back(it->second);
        };
        take(by_path_.lower_bound({self, INT_MIN}), [&](const std::string& p) { return p == self; });
        take(by_path_.lower_bound({below, INT_MIN}), [&](const std::string& p) { return p.starts_with(below); });
        for (int wd : gone) {
            ::inotify_rm_watch(ino_.get(), wd);
            if (auto it = dirs_.find(wd); it != dirs_.end()) forget(it);
        }
    }

    void remember(int wd, const fs::path& dir) {
        if (auto it = dirs_.find(wd); it != dirs_.end()) forget(it);
        dirs_.emplace(wd, dir);
        by_path_.emplace(dir.string(), wd);
    }

    void forget(std::unordered_map<int, fs::path>::iterator it) {
        by_path_.erase({it->second.string(), it->first});
        dirs_.erase(it);
    }

    // The folder left its path: stop following its old directories (a moved folder would go
    // on reporting from elsewhere), and watch it again at once if something is there already,
    // else wait in the parent for the name to come back.
    void lose_root() {
        for (const auto& [wd, dir] : dirs_) ::inotify_rm_watch(ino_.get(), wd);
        dirs_.clear();
        by_path_.clear();
        root_wd_ = -1;
        stop_->root_lost.store(true);
        if (reattach()) return;
        if (parent_wd_ < 0 && root_.has_parent_path())
            parent_wd_ = ::inotify_add_watch(ino_.get(), root_.parent_path().c_str(), kParentMask);
        // A folder that appeared between the two calls above.
        reattach();
    }

    // Watches the folder again at its path; true when it is there.
    bool reattach() {
        if (root_wd_ >= 0) return false;
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        const int wd = ::inotify_add_watch(ino_.get(), root_.c_str(), kMask);
        if (wd < 0) return false;
        root_wd_ = wd;
        remember(wd, root_);
        scan_below(root_);
        if (parent_wd_ >= 0) ::inotify_rm_watch(ino_.get(), parent_wd_);
        parent_wd_ = -1;
        stop_->root_lost.store(false);
        return true;
    }

    // The start of the watch on the file system's clock, taken before the caller goes on: changes
    // stamped after it are the scan's to find, ones stamped up to it came before the call. The
    // file system stamps with the coarse clock, or with the precise one when a time was just
    // read, and the coarse clock lags: so the start is the precise time of the call, and the
    // call returns once the coarse clock has passed it (a tick at most), so that no change made
    // after the call can carry an earlier stamp.
    static timespec watch_start() {
        timespec start{}, coarse{};
        ::clock_gettime(CLOCK_REALTIME, &start);
        const auto deadline = Clock::now() + std::chrono::milliseconds(50);  // a clock set back
        for (;;) {
            ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
            if (after(coarse, start) || Clock::now() > deadline) return start;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    static bool after(const timespec& t, const timespec& since) {
        return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec > since.tv_nsec);
    }

    fs::path root_;
    UniqueFd ino_;
    std::shared_ptr<StopSignal> stop_;
    std::function<void()> on_change_;
    std::shared_ptr<ScanGate> gate_;                 // until the first scan may start
    std::unordered_map<int, fs::path> dirs_;         // watch descriptor -> directory
    std::set<std::pair<std::string, int>> by_path_;  // the same, ordered by path
    int root_wd_ = -1;                               // -1 while the folder is not at its path
    int parent_wd_ = -1;                             // the parent, watched while waiting for the folder to come back
    bool warned_ = false;
    timespec created_{};
    std::optional<timespec> scan_started_;  // set while the first scan runs
    bool changed_during_scan_ = false;
};

class TreeWatcher final : public Watcher {
public:
    TreeWatcher(std::shared_ptr<StopSignal> stop, std::thread thread)
        : stop_(std::move(stop)), thread_(std::move(thread)) {}

    bool watching() const override { return !stop_->root_lost.load(); }

    ~TreeWatcher() override {
        stop_->requested.store(true);
        const std::uint64_t one = 1;
        (void)!::write(stop_->fd.get(), &one, sizeof one);
        if (!thread_.joinable()) return;
        // Destroyed from its own notice (the binding forgotten there): it cannot wait for itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

private:
    std::shared_ptr<StopSignal> stop_;
    std::thread thread_;
};

}  // namespace

ScanGate::ScanGate() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void ScanGate::open() {
    if (opened_.exchange(true) || !fd_) return;
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);  // never read: it stays readable
}

Json change_payload(const std::string& binding_id) { return Json{{"bindingId", binding_id}}; }

Result<std::unique_ptr<Watcher>> watch_tree(const fs::path& root, std::function<void()> on_change,
                                            std::shared_ptr<ScanGate> gate) {
    if (root.native().find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!ino) return fail(last_os_error());
    auto stop = std::make_shared<StopSignal>();
    stop->fd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop->fd) return fail(last_os_error());
    // The folder itself may be reached through a link; nothing below it is.
    int wd = ::inotify_add_watch(ino.get(), root.c_str(), kMask);
    if (wd < 0) return fail(last_os_error());
    auto loop = std::make_unique<Loop>(root, std::move(ino), wd, stop, std::move(on_change), std::move(gate));
    try {
        std::thread thread([loop = std::move(loop)] {
            rt::name_this_thread("folder-watch");
            loop->run();
        });
        return std::unique_ptr<Watcher>(new TreeWatcher(std::move(stop), std::move(thread)));
    } catch (const std::system_error& e) {
        return fail(os_error_text(e.code()));
    }
}

}  // namespace quillomar::folders
