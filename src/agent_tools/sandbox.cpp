#include "agent_tools/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "platform/app_dirs.hpp"

extern char** environ;

namespace quillomar::agent_tools {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

// Moves a descriptor above the numbers the child gets (0-4), so that the dup2 actions of the
// spawn never overwrite one another.
Result<Fd> lifted(int fd) {
    if (fd < 0) return fail(last_os_error());
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    int err = errno;
    ::close(fd);
    if (high < 0) return fail(os_error_text(err));
    return Fd(high);
}

Result<std::pair<Fd, Fd>> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(last_os_error());
    auto r = lifted(p[0]);
    auto w = lifted(p[1]);
    if (!r) return fail(r.error());
    if (!w) return fail(w.error());
    return std::pair<Fd, Fd>{std::move(*r), std::move(*w)};
}

Result<Fd> filter_memfd(const std::string& program) {
    int fd = static_cast<int>(::syscall(SYS_memfd_create, "quillomar-seccomp", MFD_CLOEXEC));
    auto owned = lifted(fd);
    if (!owned) return owned;
    if (auto w = files::write_all(owned->get(), program); !w) return fail(w.error());
    if (::lseek(owned->get(), 0, SEEK_SET) != 0) return fail(last_os_error());
    return owned;
}

// One output stream: the first `keep` bytes are kept, the rest is read and dropped.
struct Stream {
    Fd fd;
    std::string* kept = nullptr;
    bool* more = nullptr;
    std::size_t keep = 0;

    // False at the end of the stream or on a read error.
    bool read_some() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) {
                fd.reset();
                return false;
            }
            std::size_t room = keep > kept->size() ? keep - kept->size() : 0;
            std::size_t take = std::min(room, static_cast<std::size_t>(n));
            kept->append(buf, take);
            if (take < static_cast<std::size_t>(n)) *more = true;
            return true;
        }
    }
};

}  // namespace

std::vector<std::string> bwrap_arguments(const SandboxPlan& plan) {
    std::vector<std::string> a{plan.bwrap.string()};
    auto add = [&a](std::initializer_list<std::string> items) { a.insert(a.end(), items); };
    // Every descendant lives in the sandbox's PID namespace and dies with it.
    add({"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--cap-drop", "ALL"});
    // Every private tmpfs is bounded: unbounded, each could take half the RAM.
    const std::string size = std::to_string(plan.limits.tmpfs);
    auto tmpfs = [&add, &size](const std::filesystem::path& p) { add({"--size", size, "--tmpfs", p.string()}); };
    add({"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
    // /dev itself stays read-only; its shared memory gets a bounded tmpfs of its own.
    tmpfs("/dev/shm");
    add({"--remount-ro", "/dev"});
    // Private scratch places; the private /tmp also hides the X11 socket folder.
    tmpfs("/tmp");
    tmpfs("/var/tmp");
    for (const auto& p : plan.writable) add({"--bind", p.string(), p.string()});
    for (const auto& p : plan.readable) add({"--ro-bind", p.string(), p.string()});
    // After the project folders, so a project folder cannot bring the desktop's sockets back.
    for (const auto& p : plan.hidden) tmpfs(p);
    if (!plan.status_helper.empty()) add({"--ro-bind", plan.status_helper.string(), plan.status_helper.string()});
    add({"--chdir", plan.cwd.string()});
    if (plan.seccomp_fd >= 0) add({"--seccomp", std::to_string(plan.seccomp_fd)});
    add({"--", plan.status_helper.string(), std::to_string(plan.status_fd), "-m", std::to_string(plan.limits.memory),
         "-t", std::to_string(plan.limits.tasks), "-f", std::to_string(plan.limits.file), plan.shell.string(), "-c",
         plan.command});
    return a;
}

std::uint64_t half_the_ram() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::uint64_t{1} << 30;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

std::vector<std::filesystem::path> folders_to_hide() {
    std::vector<std::filesystem::path> out;
    auto add = [&out](const std::filesystem::path& p) {
        std::error_code ec;
        if (!p.is_absolute()) return;
        auto canon = std::filesystem::canonical(p, ec);
        if (ec || !std::filesystem::is_directory(canon, ec) || canon == "/") return;
        if (std::find(out.begin(), out.end(), canon) == out.end()) out.push_back(canon);
    };
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) add(rt);
    add(std::filesystem::path("/run/user") / std::to_string(::getuid()));
    const auto app = platform::AppDirs::from_env(QUILLOMAR_BUNDLE_ID);
    for (const auto& p : {app.config, app.data, app.cache}) add(p);
    if (auto data = files::xdg_home("XDG_DATA_HOME", ".local/share")) add(*data / "keyrings");
    return out;
}

std::filesystem::path default_status_helper() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "quillomar-sandbox-status";
    return exe.parent_path() / "quillomar-sandbox-status";
}

std::optional<std::string> sandbox_unavailable() {
    // bubblewrap needs no user namespace for root.
    if (::geteuid() == 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::nullopt;
    return "commands can't run on this system: the sandbox needs user namespaces, which this system does not "
           "give to ordinary users (a chroot, a container or a kernel setting refuses them)";
}

namespace {

// One run of the sandbox: the child, then its three streams (closed before it is killed).
struct Run {
    SandboxOutcome result;
    std::string status_text;  // the status helper's report
    bool status_more = false;
    proc::Child child;  // whatever way the run ends, the sandbox does not outlive it
    Stream streams[3];
};

// Starts bubblewrap with its output, error and status pipes; the error text when it can't.
std::optional<std::string> start(Run& run, const SandboxPlan& plan_in, std::size_t keep_bytes,
                                 Clock::time_point& started) {
    SandboxPlan plan = plan_in;
    const std::string filter = sandbox_filter();
    if (filter.empty()) plan.seccomp_fd = -1;

    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();
    auto status = make_pipe();
    if (!status) return status.error();
    Fd seccomp;
    if (plan.seccomp_fd >= 0) {
        auto m = filter_memfd(filter);
        if (!m) return m.error();
        seccomp = std::move(*m);
    }

    const auto argv_text = bwrap_arguments(plan);
    std::vector<char*> argv;
    for (const auto& s : argv_text) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    proc::SpawnSetup setup;  // a process group of our own, killed as a whole at the limit
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err->second.get(), 2);
    posix_spawn_file_actions_adddup2(&setup.actions, status->second.get(), plan.status_fd);
    int highest = plan.status_fd;
    if (seccomp) {
        posix_spawn_file_actions_adddup2(&setup.actions, seccomp.get(), plan.seccomp_fd);
        highest = std::max(highest, plan.seccomp_fd);
    }
    // Nothing else of this program (a display connection, a bus socket) may reach the sandbox.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, highest + 1);

    pid_t pid = 0;
    started = Clock::now();
    int spawn_err = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    out->second.reset();
    err->second.reset();
    status->second.reset();
    seccomp.reset();
    if (spawn_err != 0) return os_error_text(spawn_err);
    run.child = proc::Child(pid);

    run.streams[0] = Stream{std::move(out->first), &run.result.out, &run.result.out_more, keep_bytes};
    run.streams[1] = Stream{std::move(err->first), &run.result.err, &run.result.err_more, keep_bytes};
    run.streams[2] = Stream{std::move(status->first), &run.status_text, &run.status_more, 64};
    for (auto& s : run.streams) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
    return std::nullopt;
}

struct Collected {
    bool timed_out = false;
    std::string wait_error;
};

// Reads the streams until the sandbox has ended and all three have closed, or the deadline.
Collected collect(Run& run, Clock::time_point deadline) {
    proc::Child& child = run.child;
    std::string poll_error;
    bool timed_out = false;
    for (;;) {
        child.try_reap();
        bool open =
            std::any_of(std::begin(run.streams), std::end(run.streams), [](const Stream& s) { return bool(s.fd); });
        if (child.reaped() && !open) break;
        auto now = Clock::now();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[4];
        int n = 0;
        for (auto& s : run.streams)
            if (s.fd) fds[n++] = pollfd{s.fd.get(), POLLIN, 0};
        const bool watch_pid = !child.reaped() && child.pidfd() >= 0;
        if (watch_pid) fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
        int wait_ms = static_cast<int>(std::min<long long>(left, (!child.reaped() && child.pidfd() < 0) ? 20 : 60'000));
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            poll_error = last_os_error();
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            for (auto& s : run.streams)
                if (s.fd && s.fd.get() == fds[i].fd) s.read_some();
        }
    }
    return {timed_out, poll_error.empty() ? child.wait_error() : poll_error};
}

// After the time limit or a failed wait: the sandbox is killed and its output dropped.
SandboxOutcome ended_early(Run& run, const Collected& collected) {
    run.child.kill();
    // The PID namespace goes down with its first process; the pipes close once the last
    // process holding them is gone.
    const auto grace = Clock::now() + std::chrono::seconds(5);
    for (auto& s : run.streams) {
        while (s.fd && Clock::now() < grace) {
            pollfd p{s.fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && !s.read_some()) break;
        }
    }
    SandboxOutcome& result = run.result;
    result.out.clear();
    result.err.clear();
    if (collected.timed_out) {
        result.kind = SandboxOutcome::Kind::TimedOut;
    } else {
        result.kind = SandboxOutcome::Kind::WaitFailed;
        result.error = collected.wait_error;
    }
    return result;
}

SandboxOutcome start_failed(SandboxOutcome result, std::string why) {
    result.kind = SandboxOutcome::Kind::StartFailed;
    result.error = std::move(why);
    return result;
}

// Why the sandbox never ran the command: bubblewrap's own words, else how it ended.
std::string not_started_reason(const std::string& err, int wait_status) {
    std::string why(utf8::trim_ascii_start(utf8::trim_ascii_end(err, " \t\r\n"), " \t\n"));
    if (why.starts_with("bwrap: ")) why.erase(0, 7);
    if (!why.empty()) return why;
    if (WIFEXITED(wait_status)) return fmt::format("the sandbox ended with status {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return fmt::format("the sandbox was killed by signal {}", WTERMSIG(wait_status));
    return "the sandbox did not start";
}

// The outcome from the helper's report: "s" once it runs, then how the command ended.
SandboxOutcome reported(Run& run) {
    SandboxOutcome& result = run.result;
    const std::string& status_text = run.status_text;
    const int wait_status = run.child.status();
    if (status_text.empty() || status_text[0] != 's') {
        std::string why = not_started_reason(result.err, wait_status);
        result.out.clear();
        result.err.clear();
        if (auto no_sandbox = sandbox_unavailable()) return start_failed(std::move(result), *no_sandbox);
        return start_failed(std::move(result), why);
    }
    // The last line after the start line.
    std::string report = status_text.substr(status_text.find('\n') == std::string::npos ? status_text.size()
                                                                                        : status_text.find('\n') + 1);
    if (auto nl = report.find('\n'); nl != std::string::npos) report.erase(nl);
    const int value = std::atoi(report.c_str() + (report.empty() ? 0 : 1));
    if (!report.empty() && report[0] == 'e') {
        result.out.clear();
        result.err.clear();
        return start_failed(std::move(result), os_error_text(value));
    }
    result.kind = SandboxOutcome::Kind::Finished;
    if (!report.empty() && report[0] == 'x') {
        result.exit_code = value;
    } else if (!report.empty() && report[0] == 'k') {
        result.signal = value;
        if (value == SIGXFSZ) result.limit = SandboxOutcome::Limit::FileSize;
    } else {
        // The helper itself was killed from inside: the sandbox passes on 128 + signal.
        const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + SIGKILL;
        result.signal = code > 128 ? code - 128 : SIGKILL;
    }
    return result;
}

}  // namespace

SandboxOutcome run_sandboxed(const SandboxPlan& plan, std::chrono::milliseconds limit, std::size_t keep_bytes) {
    Run run;
    Clock::time_point started;
    if (auto failed = start(run, plan, keep_bytes, started)) return start_failed(std::move(run.result), *failed);
    const Collected collected = collect(run, started + limit);
    if (collected.timed_out || !collected.wait_error.empty()) return ended_early(run, collected);
    return reported(run);
}

}  // namespace quillomar::agent_tools
