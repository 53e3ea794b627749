// run_command against real bubblewrap: results, approvals, and the ways out it must refuse.
// Runs as root and, through tests/support/as-nobody.sh, as an unprivileged user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <set>
#include <thread>

#include "agent_tools/run_command.hpp"
#include "core/utf8.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"

using namespace quillomar;
using namespace quillomar::agent_tools;
using namespace quillomar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// One question as the approve hook received it. `key` is the grant key that was offered, or empty
// when none was offered.
struct Asked {
    std::string session;
    Json card;
    std::string title, message;
    std::optional<std::string> key;
};

// Stands in for the approvals module: records every question and answers `answer`.
struct Approvals {
    // Every approve call is appended in order. Tests check its size to prove whether run_command
    // asked at all or stopped before asking.
    std::vector<Asked> asked;
    // Keys that already_allowed reports as granted. Only an exact string match counts, so a grant
    // for one command line does not cover another.
    std::set<std::string> granted;
    // The same answer is returned to every approve call while it is set.
    bool answer = true;

    // Both lambdas capture `this`, so this Approvals must outlive the returned hooks and any
    // CommandSetup holding them. The fixture member and the local in the child's body both do.
    ApprovalHooks hooks() {
        ApprovalHooks h;
        h.already_allowed = [this](const std::string& key) { return granted.count(key) > 0; };
        // Records the question first, so a declined or approved call is counted the same way, then
        // returns the fixed answer.
        h.approve = [this](const std::string& session, Json card, const std::string& title, const std::string& message,
                           std::optional<std::string> key) {
            asked.push_back({session, std::move(card), title, message, key});
            return answer;
        };
        return h;
    }
};

using Folders = std::vector<std::pair<std::string, fs::path>>;

// The agent path rules of the tools: a leading label, or the only folder.
Result<LocatedFolder> locate_in(const Folders& folders, std::string_view path) {
    // Trims white space, drops every leading slash, then splits at the first slash. For example,
    // "/Shots/clips/" gives first "Shots" and rest "clips/". A matching label wins. Otherwise,
    // with exactly one folder, the whole path is taken inside it, so "clips" gives Shots with
    // "clips". With two or more folders and no match, including an empty path, it fails and lists
    // the labels.
    std::string p(utf8::trim_white_space(path));
    while (p.starts_with('/')) p.erase(0, 1);
    auto slash = p.find('/');
    std::string first = p.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : p.substr(slash + 1);
    for (const auto& [label, dir] : folders)
        if (label == first) return LocatedFolder{label, dir, rest};
    if (folders.size() == 1) return LocatedFolder{folders[0].first, folders[0].second, p};
    std::string labels;
    // Labels are joined with ", " in folder order, so {Shots, Audio} gives "Shots, Audio".
    for (const auto& f : folders) labels += (labels.empty() ? "" : ", ") + f.first;
    return fail("Start the path with a project folder name: " + labels);
}

// The sandbox replaces these folders with empty ones of its own.
bool hidden_inside(const fs::path& p) {
    // Appending "/" lets the folder itself match as well as paths under it. "/tmp" becomes "/tmp/"
    // and matches, while "/tmpx" becomes "/tmpx/" and does not. This is a plain prefix test:
    // symlinks and relative paths are not resolved.
    const std::string s = p.string() + "/";
    return s.starts_with("/tmp/") || s.starts_with("/var/tmp/") || s.starts_with("/dev/shm/");
}

// A scratch folder outside /tmp (which the sandbox replaces), visible but read-only inside:
// beside the build, or under /var/cache when the build itself sits in a hidden folder.
fs::path outside_base() {
    // A non-empty QM_TEST_OUTSIDE_DIR is used as given, before any other choice.
    if (const char* d = std::getenv("QM_TEST_OUTSIDE_DIR"); d && *d) return d;
    if (!hidden_inside(QM_BINARY_DIR)) return QM_BINARY_DIR;
    // Made once per process by the function-local static below. Its destructor removes the whole
    // tree at program exit.
    struct Base {
        fs::path path;
        Base() {
            std::string tmpl = "/var/cache/qm-sandbox-test-XXXXXX";
            if (::mkdtemp(tmpl.data())) path = tmpl;
            // mkdtemp creates the folder with mode 0700. Opening it to 0755 lets a different user,
            // such as the unprivileged run, enter and read it.
            fs::permissions(path, fs::perms(0755));
        }
        ~Base() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    // One base per process, shared by every OutsideDir and by the probe copy.
    static const Base base;
    return base.path;
}

// A fresh, uniquely named folder under outside_base, removed with its contents at scope end, so a
// failed test leaves nothing behind.
class OutsideDir {
public:
    OutsideDir() {
        std::string tmpl = (outside_base() / "qm-sandbox-outside-XXXXXX").string();
        // The resolved path is kept so the strings put into commands and compared with output name
        // the real location, even when the base is reached through a symlink.
        path_ = fs::canonical(::mkdtemp(tmpl.data()));
    }
    ~OutsideDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Gives "<pid>x<n>" with n counting up from 1 in this process, for example "4321x1" then "4321x2".
// Markers stay distinct across tests and across test processes running at once.
std::string token() {
    static int n = 0;
    return std::to_string(::getpid()) + "x" + std::to_string(++n);
}

// Processes whose command line holds `marker`, seen from outside the sandbox.
int processes_with(const std::string& marker) {
    // Counts every numeric /proc entry except this process whose command line contains the marker.
    // The marker is set as argv[0] through `exec -a`, so it shows in cmdline.
    int found = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
        std::string cmdline = slurp(e.path() / "cmdline");
        if (cmdline.find(marker) != std::string::npos) ++found;
    }
    return found;
}

bool none_left(const std::string& marker) {
    // Polls up to 50 times, 100 ms apart (about 5 s), and returns true at the first count of zero.
    // This gives the sandbox's teardown time to end what it killed.
    for (int i = 0; i < 50; ++i) {
        if (processes_with(marker) == 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A program started outside the sandbox, ended with `end_signal` at scope end. With
// `piped_stdout` its standard output is a pipe that `out_line` reads.
class Outside {
public:
    // posix_spawnp searches PATH for the first argument. Standard input and standard error go to
    // /dev/null, and standard output goes either to /dev/null or to the pipe's write end.
    explicit Outside(std::vector<std::string> argv, int end_signal = SIGKILL, bool piped_stdout = false)
        : end_signal_(end_signal) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        int p[2] = {-1, -1};
        // If the pipe cannot be made, pid_ stays -1: running() is false and the destructor does
        // nothing.
        if (piped_stdout && ::pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (piped_stdout)
            posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // A failed spawn sets pid_ to -1 so the destructor never signals or waits on it.
        if (::posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent closes its write end so that reading sees end of file once the child has
        // ended. Both ends were opened close-on-exec, and dup2 onto descriptor 1 does not carry
        // that flag, so the child keeps only its standard output.
        if (piped_stdout) {
            ::close(p[1]);
            out_ = p[0];
        }
    }
    // Signals with end_signal_, then reaps, retrying when waitpid is interrupted, so no zombie
    // stays. A program such as Xvfb is given SIGTERM so it can clean up.
    ~Outside() {
        if (out_ >= 0) ::close(out_);
        if (pid_ <= 0) return;
        ::kill(pid_, end_signal_);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // The first line of its output (blocks until it is written or the program ends).
    std::string out_line() {
        // Reads one byte at a time so nothing past the newline is consumed. Returns "" when there
        // is no pipe or the program ends before writing a line.
        std::string line;
        char c = 0;
        while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    pid_t pid() const { return pid_; }
    // waitpid with WNOHANG returns 0 while the child still runs. Once it has ended, that call
    // reaps it and running() answers false.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    int end_signal_;
    pid_t pid_ = -1;
    int out_ = -1;
};

// The static probe, as as-nobody.sh may have copied it for the unprivileged user.
std::string probe_path() {
    // Computed once. QM_SANDBOX_PROBE from the environment wins over the compile-time definition.
    // An empty result means there is no probe, and callers then skip or drop their probe checks. A
    // copy that fails falls back to the built path.
    static const std::string path = [] {
        const char* env = std::getenv("QM_SANDBOX_PROBE");
        std::string built = env && *env ? env : "";
#ifdef QM_SANDBOX_PROBE
        if (built.empty()) built = QM_SANDBOX_PROBE;
#endif
        if (built.empty() || !hidden_inside(built)) return built;
        // The sandbox would not see it there: a copy where it can.
        const fs::path copy = outside_base() / "sandbox_probe";
        std::error_code ec;
        fs::copy_file(built, copy, fs::copy_options::overwrite_existing, ec);
        return ec ? built : copy.string();
    }();
    return path;
}

// The probe outside the sandbox, run by this process's user.
std::string probe_outside(const std::string& args) {
    // Runs through the shell with standard input from /dev/null and standard error merged into the
    // output. `args` is pasted in unquoted. Returns "" if popen fails, and otherwise everything up
    // to end of file.
    std::string out;
    FILE* f = ::popen((probe_path() + " " + args + " </dev/null 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
}

// "ABI NAME" -> result, from the probe's lines.
std::map<std::string, std::string> probe_lines(const std::string& text) {
    // Reads whitespace-separated triples: the line "x86_64 bpf 1" gives key "x86_64 bpf" and value
    // "1". A repeated key keeps its last value, and reading stops at the first incomplete triple.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string abi, name, result; in >> abi >> name >> result;) out[abi + " " + name] = result;
    return out;
}

// Why an unprivileged user gets no sandbox here, or "".
std::string no_user_namespace() {
    // Root gets "" without a test. Otherwise a forked child tries unshare(CLONE_NEWUSER) and exits
    // 0 on success, so this process's own namespaces stay untouched.
    if (::geteuid() == 0) return "";
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int st = 0;
    ::waitpid(child, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ""
                                                 : "this kernel gives unprivileged users no user namespace here, "
                                                   "so there is no sandbox to test";
}

// On Linux ru_maxrss is the peak resident size in KiB. It never goes down, so a difference between
// two readings shows only growth beyond the earlier peak.
long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

class AgentSandbox : public ::testing::Test {
protected:
    // Each test in this fixture is skipped, not failed, without bubblewrap, zsh or user
    // namespaces. The commands below use zsh syntax such as `&!` and ztcp.
    void SetUp() override {
        if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
        if (!fs::exists("/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
        if (auto why = no_user_namespace(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(project_.path() / "Shots");
        // The resolved path makes expected strings, such as pwd's output, match even when the
        // temporary folder lies under a symlink.
        shots_ = fs::canonical(project_.path() / "Shots");
        folders_ = {{"Shots", shots_}};
    }

    // locate reads folders_ through `this` at call time, so a folder a test pushes after SetUp is
    // seen. Without `limits`, the defaults of CommandSetup are kept. QM_SANDBOX_HELPER from the
    // environment wins over the compiled-in helper path.
    CommandSetup setup(std::chrono::milliseconds limit = 30s, std::optional<SandboxLimits> limits = std::nullopt) {
        CommandSetup s;
        s.locate = [this](std::string_view p) { return locate_in(folders_, p); };
        s.approvals = approvals_.hooks();
        // as-nobody.sh may run a copy of the helper that the unprivileged user can reach.
        const char* helper = std::getenv("QM_SANDBOX_HELPER");
        s.status_helper = helper && *helper ? helper : QM_SANDBOX_HELPER;
        s.limit = limit;
        if (limits) s.limits = *limits;
        return s;
    }

    // The session is always "sess-1", which is what the approval keys below are built from. Every
    // fixture folder is passed in order, and the time limit is 30 s unless given.
    Result<Json> run(const std::string& command, std::string cwd = "", bool read_only = false,
                     std::chrono::milliseconds limit = 30s, std::optional<SandboxLimits> limits = std::nullopt) {
        CommandCall call;
        call.command = command;
        call.cwd = std::move(cwd);
        call.session_id = "sess-1";
        call.read_only = read_only;
        for (const auto& f : folders_) call.folder_paths.push_back(f.second);
        return run_command(call, setup(limit, limits));
    }

    // Members are built in declaration order. shots_ and folders_ are filled only in SetUp, after
    // project_ exists.
    TempDir project_{"qm-sandbox"};
    fs::path shots_;
    Folders folders_;
    Approvals approvals_;
};

}  // namespace

// The whole result is compared as compact JSON, keys in sorted order. `exit 3` shows that a plain
// exit status comes through as a number.
TEST_F(AgentSandbox, AnswersTheExactResultObject) {
    auto r = run("echo out; echo err >&2; exit 3");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_compact(*r), R"({"cwd":"Shots","exit_code":3,"stderr":"err\n","stdout":"out\n"})");
}

TEST_F(AgentSandbox, TellsASignalFromAnExitStatusOf128PlusIt) {
    // `kill -KILL $$` kills the shell itself: exit_code must be null, not 137, and output written
    // before it is kept. Only a real `exit 137` yields the number 137.
    auto killed = run("echo before; kill -KILL $$");
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_TRUE((*killed)["exit_code"].is_null());
    EXPECT_EQ((*killed)["stdout"], "before\n");
    auto exited = run("exit 137");
    ASSERT_TRUE(exited) << exited.error();
    EXPECT_EQ((*exited)["exit_code"], 137);
}

// The trailing slash of "Shots/clips/" is dropped in cwd. pwd prints the real path, so the project
// is seen inside at its own location.
TEST_F(AgentSandbox, RunsInTheNamedFolderAndShowsItWithoutTrailingSlash) {
    fs::create_directories(shots_ / "clips");
    auto r = run("pwd", "Shots/clips/");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["cwd"], "Shots/clips");
    EXPECT_EQ((*r)["stdout"], (shots_ / "clips").string() + "\n");
}

// Each of these fails before any question. White space, including U+3000, counts as an empty
// command. ".." may not leave the folder. A missing folder is reported. With two labels, an empty
// path has no folder. "Audio" reuses shots_ only to make a second label.
TEST_F(AgentSandbox, RefusesBeforeAskingWhenTheCommandOrFolderIsWrong) {
    EXPECT_EQ(run(" \t\u3000\n").error(), "command is required");
    EXPECT_EQ(run("ls", "Shots/../..").error(), "path must stay inside the folder");
    EXPECT_EQ(run("ls", "Shots/missing").error(), "file not found");
    folders_.push_back({"Audio", shots_});
    EXPECT_EQ(run("ls", "").error(), "Start the path with a project folder name: Shots, Audio");
    EXPECT_TRUE(approvals_.asked.empty());
}

TEST_F(AgentSandbox, AsksWithTheCardAndMessageAndHonoursTheAnswer) {
    // A declined, read-only run. The card's path is "Shots" because the empty cwd resolves to the
    // only folder. The key is the session, a NUL byte, then the command line.
    approvals_.answer = false;
    EXPECT_EQ(run("ls -la", "", true).error(), "The user declined to run this command.");
    ASSERT_EQ(approvals_.asked.size(), 1u);
    const auto& q = approvals_.asked[0];
    EXPECT_EQ(q.session, "sess-1");
    EXPECT_EQ(
        dump_compact(q.card),
        R"({"allowAlways":true,"command":"ls -la","kind":"command","path":"Shots","readOnly":true,"reason":"","title":"Run a command on your Mac"})");
    EXPECT_EQ(q.title, "Allow this command?");
    EXPECT_EQ(q.message,
              "The Agent wants to run this command in \"Shots\":\n\nls -la\n\nThe project is read-only: it can't "
              "change files there.");
    EXPECT_EQ(q.key, std::string("sess-1") + '\0' + "ls -la");

    // A grant covers exactly that command line in the session: nobody is asked.
    approvals_.granted.insert(std::string("sess-1") + '\0' + "echo granted");
    auto r = run("echo granted");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "granted\n");
    EXPECT_EQ(approvals_.asked.size(), 1u);
}

TEST_F(AgentSandbox, MessageCarriesTheReason) {
    // The call is built directly to set a reason. The message gains a "Why:" line, and since
    // read_only is false it ends with the sentence about writing inside the project.
    CommandCall call;
    call.command = "make";
    call.reason = "build it";
    call.session_id = "s";
    call.folder_paths = {shots_};
    approvals_.answer = false;
    (void)run_command(call, setup());
    ASSERT_EQ(approvals_.asked.size(), 1u);
    EXPECT_EQ(approvals_.asked[0].message,
              "The Agent wants to run this command in \"Shots\":\n\nmake\n\nWhy: build it\n\n"
              "It can only change files inside the project folders.");
    EXPECT_EQ(approvals_.asked[0].card["reason"], "build it");
}

TEST_F(AgentSandbox, WritesOnlyInsideTheProject) {
    OutsideDir outside;
    // The command writes inside the project, into a read-only folder outside it, and into HOME.
    // Expected stdout "ok\n1\n1\n" means both writes outside failed with status 1.
    const std::string t = token();
    const fs::path home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    const fs::path home_file = home / ("qm-escape-" + t);
    auto r = run("echo in > inside.txt && echo ok; echo x > " + (outside.path() / "out.txt").string() +
                 "; echo $? ; touch " + home_file.string() + "; echo $?");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "ok\n1\n1\n");
    EXPECT_NE((*r)["stderr"].get<std::string>().find("Read-only file system"), std::string::npos) << (*r)["stderr"];
    EXPECT_EQ(slurp(shots_ / "inside.txt"), "in\n");
    EXPECT_FALSE(fs::exists(outside.path() / "out.txt"));
    EXPECT_FALSE(fs::exists(home_file));
    std::error_code ec;
    // Removed in case an earlier check failed after the file was really created.
    fs::remove(home_file, ec);
}

TEST_F(AgentSandbox, ReadOnlyProjectRefusesWritesButTmpWorks) {
    // The project is read-only here, so touch fails with status 1, while the sandbox's own /tmp
    // takes writes. Afterwards the host /tmp must not hold that file with that content.
    auto r = run("touch new.txt; echo $?; echo scratch > /tmp/s && cat /tmp/s", "", true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "1\nscratch\n");
    EXPECT_NE((*r)["stderr"].get<std::string>().find("Read-only file system"), std::string::npos);
    EXPECT_FALSE(fs::exists(shots_ / "new.txt"));
    // The private /tmp is gone with the command.
    EXPECT_FALSE(fs::exists("/tmp/s") && slurp("/tmp/s") == "scratch\n");
}

TEST_F(AgentSandbox, CannotRemountAnythingWritable) {
    // Each mount attempt echoes its status. No status of 0 may appear at the start or between
    // lines, and the last line, from touch, must still be 1.
    auto r = run("mount -o remount,rw / ; echo $?; mount -o remount,rw " + shots_.string() +
                     " ; echo $?; mount -t tmpfs none " + shots_.string() + " ; echo $?; touch x; echo $?",
                 "", true);
    ASSERT_TRUE(r) << r.error();
    const std::string out = (*r)["stdout"];
    EXPECT_EQ(out.substr(out.size() - 2), "1\n") << out;  // touch still fails
    EXPECT_EQ(out.find("\n0\n"), std::string::npos) << out;
    EXPECT_FALSE(out.starts_with("0\n")) << out;
    EXPECT_FALSE(fs::exists(shots_ / "x"));
}

TEST_F(AgentSandbox, CannotReachTheSessionBus) {
    if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/dbus-send")) GTEST_SKIP() << "no dbus-daemon";
    // XDG_RUNTIME_DIR points at a fresh folder for this test, with one bus listening on a socket
    // file there and another on an abstract socket.
    OutsideDir runtime;
    test::EnvGuard guard;
    guard.set("XDG_RUNTIME_DIR", runtime.path().string());
    const std::string path_addr = "unix:path=" + (runtime.path() / "bus").string();
    const std::string abstract_addr = "unix:abstract=/tmp/qm-test-bus-" + token();
    // A bus on a socket file in the runtime folder and one on an abstract socket.
    Outside path_bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + path_addr});
    Outside abstract_bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + abstract_addr});
    ASSERT_TRUE(path_bus.running() && abstract_bus.running());
    auto send = [](const std::string& addr) {
        return "dbus-send --bus='" + addr +
               "' --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames";
    };
    bool up = false;
    // Waits up to 50 × 100 ms for both buses to answer outside, so a failure inside cannot come
    // from a bus that had not started.
    for (int i = 0; i < 50 && !up; ++i) {
        up = std::system((send(path_addr) + " >/dev/null 2>&1").c_str()) == 0 &&
             std::system((send(abstract_addr) + " >/dev/null 2>&1").c_str()) == 0;
        if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "the test bus did not answer outside the sandbox";

    // The probe reaches the abstract bus through io_uring outside; inside it must not.
    const std::string abstract_name = abstract_addr.substr(std::string("unix:abstract=").size());
    const bool probe = !probe_path().empty();
    if (probe) {
        EXPECT_EQ(probe_outside("connect " + abstract_name), "connected\n");
    }
    // Inside, both dbus-send calls must fail with status 1, the runtime folder must look empty
    // (count 0), and the probe's io_uring connect must be refused with EPERM.
    auto r = run(send(path_addr) + " ; echo $?; " + send(abstract_addr) + " ; echo $?; ls -A $XDG_RUNTIME_DIR | wc -l" +
                 (probe ? "; " + probe_path() + " connect " + abstract_name : ""));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], std::string("1\n1\n0\n") + (probe ? "refused " + std::to_string(EPERM) + "\n" : ""))
        << (*r)["stderr"];
}

TEST_F(AgentSandbox, CannotReachTheXServer) {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdpyinfo")) GTEST_SKIP() << "no Xvfb";
    // The server picks a free display and says which once it takes connections; ended with
    // SIGTERM, it removes its lock file and socket.
    Outside x({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-ac"}, SIGTERM, true);
    const std::string number = x.out_line();
    if (number.empty()) GTEST_SKIP() << "Xvfb did not start here";
    const std::string name = ":" + number;
    ASSERT_EQ(std::system(("xdpyinfo -display " + name + " >/dev/null 2>&1").c_str()), 0);
    // The server's local socket lives under /tmp, which the sandbox replaces with an empty folder
    // of its own.
    const std::string socket = "/tmp/.X11-unix/X" + number;
    const bool probe = !probe_path().empty();
    if (probe) {
        EXPECT_EQ(probe_outside("connect " + socket), "connected\n");
    }
    // Both the -display form and the DISPLAY form must fail with status 1.
    auto r = run("xdpyinfo -display " + name + " >/dev/null; echo $?; DISPLAY=" + name +
                 " xdpyinfo >/dev/null; echo $?" + (probe ? "; " + probe_path() + " connect " + socket : ""));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], std::string("1\n1\n") + (probe ? "refused " + std::to_string(EPERM) + "\n" : ""))
        << (*r)["stderr"];
}

TEST_F(AgentSandbox, CannotSignalAProcessOutside) {
    // A process outside the sandbox: `kill` of its pid from inside must fail with status 1, and it
    // must still be running 100 ms later.
    Outside victim({"sleep", "60"});
    ASSERT_TRUE(victim.running());
    auto r = run("kill -KILL " + std::to_string(victim.pid()) + "; echo $?");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "1\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(victim.running());
}

TEST_F(AgentSandbox, InheritsNoOpenFileOfTheProgram) {
    OutsideDir outside;
    const fs::path target = outside.path() / "leak.txt";
    // Without close-on-exec this descriptor would survive exec into the command. The shell's write
    // to that number must fail with status 1 and leave the file empty.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0644);  // deliberately not close-on-exec
    ASSERT_GE(fd, 0);
    auto r = run("echo leaked >&" + std::to_string(fd) + "; echo $?");
    ::close(fd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "1\n");
    EXPECT_EQ(slurp(target), "");
}

TEST_F(AgentSandbox, LeavesNothingRunningAfterTheLimit) {
    const std::string t = token();
    const auto start = std::chrono::steady_clock::now();
    // Three ways to outlast the command: a disowned job, a new session via `setsid -f` ignoring
    // TERM and HUP, and a foreground sleep ignoring both. With a 1.5 s limit, run must return
    // within 10 s with the expected error text, and none of the marked processes may remain.
    auto r = run("zsh -c 'exec -a qm-linger-" + t + " sleep 600' &!\n" +
                     "setsid -f zsh -c 'trap \"\" TERM HUP; exec -a qm-linger-" + t + " sleep 600'\n" +
                     "trap '' TERM HUP; sleep 600",
                 "", false, 1500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.error(), "The command took longer than 2 minutes and was stopped.");
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(none_left("qm-linger-" + t));
}

TEST_F(AgentSandbox, LeavesNoBackgroundProcessAfterANormalEnd) {
    const std::string t = token();
    const auto start = std::chrono::steady_clock::now();
    // A disowned background sleep must neither hold up the result past 10 s nor survive the
    // command's normal end.
    auto r = run("zsh -c 'exec -a qm-bg-" + t + " sleep 600' &!\necho started");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "started\n");
    EXPECT_EQ((*r)["exit_code"], 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(none_left("qm-bg-" + t));
}

TEST_F(AgentSandbox, EndlessOutputStaysBoundedInMemory) {
    const long before = peak_rss_kib();
    // `yes` writes without end until the 2 s limit stops it.
    auto endless = run("yes", "", false, 2s);
    EXPECT_EQ(endless.error(), "The command took longer than 2 minutes and was stopped.");
    // 300 000 000 bytes to stdout and 50 000 to stderr. Each stream keeps only its first 40 000
    // bytes plus "\n… (trimmed)". Peak memory may grow by less than 64 MiB (64 × 1024 KiB), so the
    // output is never held in full.
    auto big = run("head -c 300000000 /dev/zero | tr '\\0' a; head -c 50000 /dev/zero | tr '\\0' b >&2");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ((*big)["stdout"], std::string(40000, 'a') + "\n\u2026 (trimmed)");
    EXPECT_EQ((*big)["stderr"], std::string(40000, 'b') + "\n\u2026 (trimmed)");
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

TEST_F(AgentSandbox, InvalidUtf8BecomesReplacementCharacters) {
    // Byte \377 is invalid and becomes U+FFFD. The trailing \342\202 starts a three-byte sequence
    // that never finishes and also becomes a single U+FFFD.
    auto r = run("printf 'a\\377b\\342\\202'");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "a\uFFFDb\uFFFD");
}

TEST_F(AgentSandbox, NetworkStaysAsItIs) {
    FakeService svc;
    svc.on("GET", "/hello", FakeResponse{200, {}, "hi", nullptr, std::nullopt});
    // A loopback TCP connection from inside reaches the test's service on the host. `print` adds
    // "\n" after the final "\r", ending the request with a blank line. The last line of the reply
    // is the body "hi".
    auto r = run("zmodload zsh/net/tcp && ztcp 127.0.0.1 " + std::to_string(svc.port()) +
                 " && print -u $REPLY 'GET /hello HTTP/1.0\\r\\n\\r' && cat <&$REPLY | tail -n 1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "hi") << (*r)["stderr"];
}

TEST_F(AgentSandbox, NeverRunsUnsandboxedWhenTheSandboxCannotStart) {
    CommandCall call;
    call.command = "touch " + (shots_ / "ran").string();
    call.session_id = "s";
    call.folder_paths = {shots_};
    auto s = setup();
    // An unstartable bwrap must give the start error with the operating system's reason, and touch
    // must never have run.
    s.bwrap = "/nonexistent/bwrap";
    EXPECT_EQ(run_command(call, s).error(), "could not start the command: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(shots_ / "ran"));

    // A working folder that is a file: the sandbox cannot enter it.
    { std::ofstream(shots_ / "file.txt") << "x"; }
    // A working folder that is a regular file: bwrap cannot change into it, the error says "Not a
    // directory", and nothing runs.
    call.cwd = "Shots/file.txt";
    auto r = run_command(call, setup());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not start the command: ")) << r.error();
    EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(shots_ / "ran"));
}

TEST_F(AgentSandbox, RefusesEveryEscapeCallInEveryAbi) {
    if (probe_path().empty()) GTEST_SKIP() << "the probe is built for x86-64 only";
    // What each call must give inside: the filter's errno, or 0 for what keeps working.
    const std::vector<std::pair<std::string, int>> calls = {
        {"io_uring_setup", EPERM},
        {"io_uring_enter", EPERM},
        {"io_uring_register", EPERM},
        {"keyctl", EPERM},
        {"add_key", EPERM},
        {"request_key", EPERM},
        {"bpf", EPERM},
        {"perf_event_open", EPERM},
        {"userfaultfd", EPERM},
        {"fsopen", ENOSYS},
        {"fsconfig", ENOSYS},
        {"fsmount", ENOSYS},
        {"fspick", ENOSYS},
        {"open_tree", ENOSYS},
        {"move_mount", ENOSYS},
        {"mount_setattr", ENOSYS},
        {"clone_newuser", EPERM},
        {"clone_newns", EPERM},
        {"clone3", ENOSYS},
        {"unshare_newuser", EPERM},
        {"ioctl_tiocsti", EPERM},
        {"ioctl_tioclinux", EPERM},
        {"personality_norandom", EPERM},
        {"socket_unix", EAFNOSUPPORT},
        {"socket_packet", EAFNOSUPPORT},
        {"socket_alg", EAFNOSUPPORT},
        {"socket_vsock", EAFNOSUPPORT},
        {"socket_unspec", EAFNOSUPPORT},
        {"getpid", 0},
        {"personality_query", 0},
        {"socket_inet", 0},
        {"socket_inet6", 0},
        {"socket_netlink", 0},
    };
    // The probe sees what it claims: outside, io_uring makes a Unix socket.
    const auto outside = probe_lines(probe_outside(""));
    // Only where io_uring is enabled on the host can the probe show, outside, that io_uring makes
    // a Unix socket. That shows its inside result means something.
    if (slurp("/proc/sys/kernel/io_uring_disabled").starts_with("0")) {
        EXPECT_EQ(outside.at("x86_64 io_uring_socket_unix"), "0");
    }
    EXPECT_EQ(outside.at("x86_64 socket_unix"), "0");

    // The probe runs inside with no arguments and prints one "ABI NAME result" line per call. It
    // must itself exit 0 for its lines to be read.
    auto r = run(probe_path());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["exit_code"], 0) << (*r)["stderr"];
    const auto inside = probe_lines((*r)["stdout"]);
    // The key's presence is asserted first, so a missing line is reported by name rather than by
    // at() throwing. The ASSERT ends only this lambda call.
    auto expect = [&inside](const std::string& key, int err) {
        ASSERT_TRUE(inside.count(key)) << key;
        EXPECT_EQ(inside.at(key), std::to_string(err)) << key;
    };
    for (const auto& [name, err] : calls) expect("x86_64 " + name, err);
    expect("x86_64 io_uring_socket_unix", EPERM);
    // A kernel without i386 emulation kills int $0x80 before any filter sees it (outside as
    // well): then nothing of that ABI may work.
    const bool i386_runs = outside.at("i386 getpid") == "0";
    if (!i386_runs) std::printf("note: this kernel runs no i386 calls; that ABI is checked as unusable only\n");
    for (const auto& [name, err] : calls) {
        if (i386_runs) {
            expect("i386 " + name, err);
        } else {
            EXPECT_EQ(inside.at("i386 " + name), "k" + std::to_string(SIGSEGV)) << name;
        }
    }
    if (i386_runs) expect("i386 socketcall_socket_unix", EAFNOSUPPORT);
    // x32 is refused as a whole.
    for (const auto& [name, err] : calls) expect("x32 " + name, ENOSYS);
}

TEST_F(AgentSandbox, OrdinaryToolsStillWork) {
    { std::ofstream(shots_ / "hello.c") << "#include <stdio.h>\nint main(void) { puts(\"compiled\"); return 0; }\n"; }
    auto r =
        run("echo 'b a c' | tr ' ' '\\n' | sort | tr -d '\\n'; echo; "
            "git init -q . && git status --porcelain | head -n 1; "
            "/usr/bin/python3 -c 'print(6 * 7)'; "
            "cc -o hello hello.c && ./hello");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "abc\n?? hello.c\n42\ncompiled\n") << (*r)["stderr"];
    EXPECT_EQ((*r)["exit_code"], 0) << (*r)["stderr"];
}

TEST_F(AgentSandbox, CommandsFailAtTheirLimits) {
    // Limits are 256 MiB of memory, 64 tasks, an 8 MiB /tmp and 16 MiB per file. Each run below
    // exceeds one of them: 512 MiB, 200 sleeps, 12 MiB and 20 MiB.
    SandboxLimits small;
    small.memory = 256ull << 20;
    small.tasks = 64;
    small.tmpfs = 8ull << 20;
    small.file = 16ull << 20;
    auto memory = run("/usr/bin/python3 -c 'b = bytearray(512 << 20)'", "", false, 30s, small);
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_NE((*memory)["exit_code"], 0);
    EXPECT_NE((*memory)["stderr"].get<std::string>().find("MemoryError"), std::string::npos) << (*memory)["stderr"];

    // The kernel never holds root to the task bound of an rlimit; the unprivileged run checks it.
    if (::geteuid() != 0) {
        auto tasks = run("for i in {1..200}; do sleep 20 & done; exit $?", "", false, 30s, small);
        ASSERT_TRUE(tasks) << tasks.error();
        EXPECT_NE((*tasks)["exit_code"], 0);
        EXPECT_NE((*tasks)["stderr"].get<std::string>().find("fork failed"), std::string::npos) << (*tasks)["stderr"];
    } else {
        std::printf("note: root is exempt from the task rlimit; the task bound is checked as an ordinary user\n");
    }

    auto tmp = run("head -c 12m /dev/zero > /tmp/fill", "", false, 30s, small);
    ASSERT_TRUE(tmp) << tmp.error();
    EXPECT_NE((*tmp)["exit_code"], 0);
    EXPECT_NE((*tmp)["stderr"].get<std::string>().find("No space left on device"), std::string::npos)
        << (*tmp)["stderr"];

    // `exec` makes head the shell's own process, so the file-size signal ends the command itself:
    // exit_code is null, the message names 16 MiB, and the file is left at exactly 16 << 20 = 16
    // 777 216 bytes.
    auto file = run("exec head -c 20m /dev/zero > big", "", false, 30s, small);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE((*file)["exit_code"].is_null());
    EXPECT_EQ((*file)["stderr"], "The command was stopped: it wrote a file larger than the limit of 16 MiB.\n");
    EXPECT_EQ(fs::file_size(shots_ / "big"), 16u << 20);
}

TEST_F(AgentSandbox, HidesTheAppsOwnStoresAndTheKeyrings) {
    // A fake HOME holds the app's config, data and cache folders and the keyrings, each with a
    // file. The XDG variables are unset, so the locations follow from HOME alone.
    OutsideDir home;
    const std::vector<fs::path> secret = {
        home.path() / ".config" / QUILLOMAR_BUNDLE_ID, home.path() / ".local/share" / QUILLOMAR_BUNDLE_ID / "webkit",
        home.path() / ".cache" / QUILLOMAR_BUNDLE_ID, home.path() / ".local/share/keyrings"};
    for (const auto& d : secret) {
        fs::create_directories(d);
        std::ofstream(d / "secret") << "x";
    }
    fs::create_directories(home.path() / ".local/share/other");
    std::ofstream(home.path() / ".local/share/other/seen") << "seen";
    test::EnvGuard guard;
    guard.set("HOME", home.path().string());
    for (const char* n : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) guard.unset(n);
    std::string command;
    for (const auto& d : secret) {
        // The webkit folder is checked at its parent, the app's folder under .local/share, since
        // that whole folder must look empty.
        const fs::path root = d.filename() == "webkit" ? d.parent_path() : d;
        command += "ls -A " + root.string() + " | wc -l; ";
    }
    command += "cat " + (home.path() / ".local/share/other/seen").string();
    auto r = run(command);
    ASSERT_TRUE(r) << r.error();
    // Four empty counts, then a file from a sibling folder that must stay readable.
    EXPECT_EQ((*r)["stdout"], "0\n0\n0\n0\nseen") << (*r)["stderr"];
}

namespace {

// Runs `body` in a child process as an ordinary user (uid 1000) inside a user namespace whose
// limit of nested user namespaces is 0: what an ordinary user meets in a chroot, a container
// or under a kernel setting that refuses them. Returns what `body` wrote to its descriptor.
// Needs root here, to map more than one user id into the namespace.
std::string without_user_namespaces(const std::function<void(int)>& body) {
    // `go` holds the child after its unshare until the parent has written its id maps. `out`
    // carries what `body` writes back.
    int go[2], out[2];
    if (::pipe(go) != 0 || ::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        ::close(out[0]);
        char c = 0;
        // The child enters a new user namespace, then blocks until the parent signals that the
        // maps are in place. Exit status 2 marks failure at this step.
        if (::unshare(CLONE_NEWUSER) != 0 || ::read(go[0], &c, 1) != 1) ::_exit(2);
        {
            // The nested namespace limit is set to 0 inside the child's own namespace, so nothing
            // the child starts can make another user namespace. Exit status 3 marks a failed
            // write.
            std::ofstream limit("/proc/sys/user/max_user_namespaces");
            limit << "0\n";
            limit.flush();
            if (!limit) ::_exit(3);
        }
        // Groups are cleared and the group ids are set before the user id, since after setresuid
        // the child would lack the right to change them. Exit status 4 marks failure.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0)
            ::_exit(4);
        body(out[1]);
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(out[1]);
    // This process's own namespace link. The loop waits until the child's link differs, which
    // shows its unshare has happened.
    const std::string mine = fs::read_symlink("/proc/self/ns/user").string();
    const fs::path ns = "/proc/" + std::to_string(child) + "/ns/user";
    std::error_code ec;
    int st = 0;
    while (fs::read_symlink(ns, ec).string() == mine && !ec) {
        // A child that could not make its namespace has ended: never wait for it here.
        if (::waitpid(child, &st, WNOHANG) == child) {
            ::close(go[1]);
            ::close(out[0]);
            return "[the child ended with " + std::to_string(st) + "]";
        }
        std::this_thread::sleep_for(1ms);
    }
    // Maps root to root, and ids 1 to 65535 onto 100001 onward, so uid 1000 inside is 101000
    // outside. Writing more than one line needs root here.
    for (const char* map : {"uid_map", "gid_map"}) {
        std::ofstream f("/proc/" + std::to_string(child) + "/" + map);
        f << "0 0 1\n1 100001 65535\n";
    }
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes once the child, holding the only write end, exits.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, &st, 0);
    // A status other than a clean exit 0 is appended, so a failure in the child shows in the
    // compared text.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) text += "[the child ended with " + std::to_string(st) + "]";
    return text;
}

}  // namespace

// An ordinary user who gets no user namespace: commands answer in plain words and run nowhere
// else, and the sandbox tests skip with the reason rather than fail.
TEST(AgentSandboxWithoutUserNamespaces, CommandsAnswerPlainlyAndTheTestsSkip) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to map an ordinary user into a namespace of its own";
    if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
    {
        // Even root gets no user namespace inside a chroot.
        const pid_t probe = ::fork();
        if (probe == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
        int st = 0;
        ::waitpid(probe, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "no user namespace can be made here (a chroot)";
    }
    OutsideDir project;
    // Open to every user, so if touch ever ran without the sandbox as uid 1000, the marker file
    // would really appear.
    fs::permissions(project.path(), fs::perms::all);
    const fs::path marker = project.path() / "ran";
    // Inside the child, run_command with default limits must fail with the plain message.
    // no_user_namespace must give its reason too, so the fixture's tests skip rather than fail.
    const std::string text = without_user_namespaces([&](int out) {
        Approvals approvals;
        CommandSetup s;
        s.locate = [&](std::string_view p) { return locate_in({{"Shots", project.path()}}, p); };
        s.approvals = approvals.hooks();
        CommandCall call;
        call.command = "touch " + marker.string();
        call.session_id = "s";
        call.folder_paths = {project.path()};
        auto r = run_command(call, s);
        // On success the whole result is dumped after "ran: ", which would differ from the
        // expected text.
        const std::string line = (r ? "ran: " + r->dump() : r.error()) + "\n" + no_user_namespace();
        (void)!::write(out, line.data(), line.size());
    });
    EXPECT_EQ(text,
              "could not start the command: commands can't run on this system: the sandbox needs user namespaces, "
              "which this system does not give to ordinary users (a chroot, a container or a kernel setting refuses "
              "them)\nthis kernel gives unprivileged users no user namespace here, so there is no sandbox to test");
    EXPECT_FALSE(fs::exists(marker));
}
