// The updater against the fake service over HTTPS, with packages and signatures made at test
// time by scripts/package.sh and minisign, installing into bundles made by `cmake --install`.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/encoding.hpp"
#include "core/env.hpp"
#include "core/fd.hpp"
#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "support/bare_context.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"
#include "updater/updater.hpp"

using namespace quillomar;
using namespace quillomar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs a command with a 120 s limit and fails the test if it cannot start or exits non-zero. Being
// a void helper, a failed ASSERT returns only from run, and the caller goes on.
void run(const std::vector<std::string>& argv) {
    auto r = proc::run_process(argv, std::chrono::seconds(120));
    ASSERT_TRUE(r) << argv[0] << ": " << r.error();
    ASSERT_EQ(*r, 0) << fmt::format("{}", fmt::join(argv, " "));
}

// Writes the file and then sets its mode, 0644 unless told otherwise.
void write_file(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
    test::write_file(p, text);
    fs::permissions(p, mode);
}

struct Keys {
    fs::path secret;
    // secret is the path of the secret key file. pubkey is the public key file's whole text in
    // Base64, the form settings() hands to the updater.
    std::string pubkey;  // as the build carries it: Base64 of the key file
};

Keys make_keys(const fs::path& dir) {
    fs::create_directories(dir);
    Keys k{dir / "key.sec", {}};
    // -W makes a key pair without a password, so the signing steps later run without any prompt.
    run({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", k.secret.string()});
    k.pubkey = encoding::base64_encode(slurp(dir / "key.pub"));
    return k;
}

// A fingerprint of everything in a tree: kinds, modes, contents and link targets. Without
// `contents`, inode numbers and change times stand in for the contents (any write moves them).
std::map<std::string, std::string> tree_of(const fs::path& root, bool contents = true) {
    // Keys are paths relative to the root. Two trees in different places compare equal when their
    // entries match.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // st_mode in octal carries both the file type and the permission bits, so a change of kind
        // or of mode shows.
        std::string what = fmt::format("{:o} ", st.st_mode);
        // In the metadata form, inode, size and change time stand for the contents, so a file
        // rewritten with the same bytes still shows as changed.
        if (!contents)
            what += fmt::format("{} {} {}.{} ", st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
        if (e.is_symlink())
            what += fs::read_symlink(e.path()).string();
        else if (e.is_regular_file() && contents)
            what += encoding::sha256_hex(slurp(e.path()));
        // The iterator does not follow directory symlinks by default, so a link is recorded by its
        // target text alone and never walked.
        out[fs::relative(e.path(), root).string()] = what;
    }
    return out;
}

// Answers 0 for a missing folder as well as an empty one, so tests can require "nothing left"
// without first checking that the folder exists.
std::size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A small bundle whose program writes its version into the file its first argument names.
void write_bundle(const fs::path& dir, std::string_view version) {
    // The manifest is written without a trailing newline, unlike the one the install step writes.
    write_file(dir / "quillomar-bundle.json", fmt::format(R"({{"name":"Quillomar","version":"{}"}})", version));
    // The program echoes its version into the file named by its first argument, and mode 0755 lets
    // it run.
    write_file(dir / "bin" / "quillomar", fmt::format("#!/bin/sh\necho {} > \"$1\"\n", version), fs::perms(0755));
    write_file(dir / "share" / "icons" / "quillomar.png", "png");
}

// Runs a bundle's program; what it wrote, "" when it did not start.
std::string started_version(const fs::path& bundle, const fs::path& out) {
    // The old output is removed first, so a file left by an earlier start cannot pass for this
    // one. A failed or non-zero run answers an empty string.
    fs::remove(out);
    auto r = proc::run_process({(bundle / "bin" / "quillomar").string(), out.string()}, std::chrono::seconds(30));
    return r && *r == 0 ? slurp(out) : std::string();
}

// The filter a child runs under: system calls that change files stop for the tracer, and,
// with `exchange` false, the file system cannot exchange two names in one step.
std::vector<sock_filter> file_change_filter(bool exchange) {
    // For each BPF_JUMP, the two numbers count the instructions to skip when the test holds and
    // when it fails. Each return ends the filter.
    std::vector<sock_filter> f;
    // Loads the 32-bit word at the start of argument n. On little-endian machines this is the
    // argument's low half.
    auto load_arg = [&](int n) {
        f.push_back(
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offsetof(seccomp_data, args) + n * sizeof(__u64))));
    };
    auto ret = [&](__u32 action) { f.push_back(BPF_STMT(BPF_RET | BPF_K, action)); };
    auto load_nr = [&] { f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))); };
    // renameat2: refused with the exchange flag where exchanging is "not supported".
    load_nr();
    // If the call is not renameat2, the filter skips to the openat test. With exchange allowed it
    // skips 1, past the trace return. Without exchange it skips 4, past the flag load, the flag
    // test and both returns. The accumulator still holds the call number there.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, static_cast<__u8>(exchange ? 1 : 4)));
    if (!exchange) {
        // Argument 4 of renameat2 is its flags.
        load_arg(4);
        // With RENAME_EXCHANGE set, the filter falls through to the EINVAL return. Otherwise it
        // skips that return and goes to the trace.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1));
        // The child sees the exchanging rename fail with EINVAL, as on a file system without that
        // feature.
        ret(SECCOMP_RET_ERRNO | EINVAL);
    }
    // Each renameat2 that is let through stops for the tracer.
    ret(SECCOMP_RET_TRACE);
    // openat for writing.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3));
    // This is reached only when the call is openat; any other call skips these three instructions
    // to the reload of the call number. Argument 2 of openat is its flags.
    load_arg(2);
    // O_RDONLY is 0, so an open that only reads matches none of these bits and skips the trace
    // return.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_WRONLY | O_RDWR | O_CREAT | O_TRUNC, 0, 1));
    ret(SECCOMP_RET_TRACE);
    // The flags load above replaced the call number in the accumulator, so it is loaded again
    // before the list.
    load_nr();
    // Each listed call gets a test that traces it on a match and falls to the next test otherwise.
    // The older calls exist only where the architecture defines them, as on x86_64 but not
    // aarch64.
    for (long nr : {
             __NR_mkdirat, __NR_renameat, __NR_unlinkat,  __NR_write,     __NR_pwrite64, __NR_fsync,     __NR_fdatasync,
             __NR_fchmod,  __NR_fchmodat, __NR_utimensat, __NR_symlinkat, __NR_linkat,   __NR_ftruncate, __NR_fallocate,
#ifdef __NR_mkdir
             __NR_mkdir,   __NR_rename,   __NR_unlink,    __NR_rmdir,     __NR_symlink,  __NR_link,      __NR_chmod,
#endif
         }) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
        ret(SECCOMP_RET_TRACE);
    }
    // Every other call runs without stopping.
    ret(SECCOMP_RET_ALLOW);
    return f;
}

// Runs `body` in a traced child and kills it with SIGKILL right after its `kill_at`-th system
// call that changes files; 0 lets it run to its end. Between two such calls the files are as
// they were after the first, so these points cover every state a kill can leave. Answers the
// points passed and the exit status, -1 when the child was killed.
std::pair<int, int> run_killed_at(const std::function<int()>& body, bool exchange, int kill_at) {
    const pid_t pid = ::fork();
    // PTRACE_TRACEME and the SIGSTOP stop the child before its filter is in place, so the parent
    // can set its trace options first.
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        auto filter = file_change_filter(exchange);
        sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
        // PR_SET_NO_NEW_PRIVS lets an unprivileged process install a seccomp filter. Exit status
        // 99 marks a failed setup.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(99);
        ::_exit(body());
    }
    // The first wait collects the child's SIGSTOP. The options set next turn each traced call into
    // a seccomp stop, mark syscall stops with bit 0x80 so they differ from a real SIGTRAP, and
    // kill the child if the tracer dies.
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    // Counts the file-changing calls that have finished.
    int points = 0;
    // PTRACE_CONT runs the child to its next seccomp stop. PTRACE_SYSCALL is used once per traced
    // call, to stop again at that call's exit.
    auto resume = PTRACE_CONT;
    long sig = 0;
    while (true) {
        ::ptrace(resume, pid, nullptr, sig);
        ::waitpid(pid, &st, 0);
        // An exit that was not caused here answers the status the child chose, which is body's
        // result or 99.
        if (WIFEXITED(st)) return {points, WEXITSTATUS(st)};
        if (WIFSIGNALED(st)) return {points, -1};
        // The signal to pass on is cleared at each stop unless the last branch finds one that
        // belongs to the child.
        sig = 0;
        // A seccomp event stop shows as SIGTRAP with the event number in the high byte of the stop
        // word. The call is about to run, so the child is resumed up to the call's exit.
        if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
            resume = PTRACE_SYSCALL;  // on to the call's exit
        } else if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
            // At a syscall-exit stop the call has finished, so a kill here leaves exactly its
            // effect. Counting at exit makes kill_at = n mean "after the n-th change", and with
            // kill_at = 0 the count never matches, so the child runs to its end.
            if (++points == kill_at) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                return {points, -1};
            }
            // Back to PTRACE_CONT, so the next stop is the next traced call.
            resume = PTRACE_CONT;
        } else {
            // Any other stop is a signal meant for the child, and it is passed on at the next
            // resume.
            sig = WSTOPSIG(st);
        }
    }
}

// The schedule's start step and stop, as the app runs them (the first check is far off).
void start_and_stop(updater::Updates& u) {
    // Tests that use this set first_check_delay to an hour, so no check falls between start and
    // stop and only the start step runs.
    test::BareContext app;
    updater::schedule(app.ctx, u);
    ASSERT_TRUE(app.ctx.start());
    app.ctx.stop();
}

// With with_length false, stream_length stays unset and no size is announced before the body.
FakeResponse file_answer(std::string body, bool with_length = true) {
    FakeResponse r;
    if (with_length) r.stream_length = body.size();
    // The body is captured by value, so the stream can run after this function has returned.
    r.stream = [body](const std::function<bool(std::string_view)>& write) { write(body); };
    return r;
}

// Statuses sent to the page and menu retitles, in order.
struct Page {
    std::mutex mu;
    std::vector<Json> notices;
    // times[i] is when notices[i] arrived, so the two lists keep the same length and order.
    std::vector<std::chrono::steady_clock::time_point> times;
    // One entry for each call of set_update_ready, in order: true when an update became ready,
    // false when it stopped being ready.
    std::vector<bool> menu;
    // Atomic, because request_restart counts without taking mu.
    std::atomic<int> restarts{0};

    // The callbacks capture this, so the Page must outlive every Updates built with them.
    updater::Deps host() {
        updater::Deps h;
        h.emit_status = [this](const Json& s) {
            std::lock_guard lock(mu);
            notices.push_back(s);
            times.push_back(std::chrono::steady_clock::now());
        };
        h.set_update_ready = [this](bool ready) {
            std::lock_guard lock(mu);
            menu.push_back(ready);
        };
        h.request_restart = [this] { ++restarts; };
        return h;
    }
    // A notice without a state gives an empty string, which keeps the positions in line with
    // notices.
    std::vector<std::string> states() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& n : notices) out.push_back(n.value("state", ""));
        return out;
    }
};

// One HTTPS service, one key pair, one installed bundle and one signed update for all tests.
class Updater : public ::testing::Test {
protected:
    // The shared objects are made once on the heap and deleted in TearDownTestSuite. A failed
    // ASSERT here returns only from this function.
    static void SetUpTestSuite() {
        tmp_ = new TempDir("qm-updater");
        // The service is released from its owner and from then on deleted by TearDownTestSuite.
        svc_ = FakeService::https().release();
        // The updater's HTTP client must trust the fake service's CA, or every HTTPS request in
        // these tests would fail.
        ASSERT_TRUE(http::add_trusted_ca_file(svc_->ca_file()));
        keys_ = new Keys(make_keys(tmp_->path() / "keys"));
        // A second key pair, for the case of a package signed with a key this build does not
        // carry.
        other_keys_ = new Keys(make_keys(tmp_->path() / "other-keys"));

        // The installed app, by the real install step.
        run({"cmake", "--install", QM_BINARY_DIR, "--component", "bundle", "--prefix",
             (tmp_->path() / "opt").string()});

        // The next version: a bundle whose program reports its version and how it was started.
        const fs::path next = tmp_->path() / "next" / "quillomar";
        write_file(next / "quillomar-bundle.json", R"({"name":"Quillomar","version":"1.0.3"})");
        // The next version writes its version, the QUILLOMAR_RESTART_AFTER variable and its
        // arguments into the file named by QM_TEST_RELAUNCH_OUT. This lets a relaunch be seen from
        // outside.
        write_file(next / "bin" / "quillomar",
                   "#!/bin/sh\necho \"1.0.3 $QUILLOMAR_RESTART_AFTER $*\" > \"$QM_TEST_RELAUNCH_OUT\"\n",
                   fs::perms(0755));
        write_file(next / "share" / "icons" / "quillomar.png", "png");
        // A relative symlink that an install must carry over unchanged.
        fs::create_symlink("quillomar.png", next / "share" / "icons" / "app.png");
        // The notes come back in the ready status as major true and notes "Redesign", without the
        // leading spaces or the tag.
        pack(next, tmp_->path() / "pkg", {"--notes", "  [major] Redesign"});
    }
    static void TearDownTestSuite() {
        // Trust in the CA is withdrawn before the service that made it is deleted.
        http::clear_trusted_ca_files();
        delete svc_;
        delete keys_;
        delete other_keys_;
        delete tmp_;
    }

    static void pack(const fs::path& bundle, const fs::path& out, std::vector<std::string> extra = {}) {
        // The base URL is the fake service's /pkg, so the manifest that is made points at the
        // route that serve_release sets.
        std::vector<std::string> argv = {fs::path(QM_SOURCE_DIR) / "scripts" / "package.sh",
                                         "--bundle",
                                         bundle.string(),
                                         "--key",
                                         keys_->secret.string(),
                                         "--base-url",
                                         svc_->url("/pkg"),
                                         "--out",
                                         out.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        run(argv);
    }

    // Each test gets its own work folder, and with it its own cache folder through settings().
    // Cases replace routes, so the release is served afresh, and the override variable is cleared
    // so that no earlier test redirects the check.
    void SetUp() override {
        work_ = std::make_unique<TempDir>("qm-updater-case");
        env::unset("QUILLOMAR_UPDATE_URL");
        serve_release(tmp_->path() / "pkg");
    }

    // The manifest and package of `dir` on the service; the manifest as text is returned.
    static std::string serve_release(const fs::path& dir) {
        const std::string manifest = slurp(dir / "latest.json");
        const std::string package = slurp(dir / "quillomar-1.0.3-linux-x86_64.tar.gz");
        // Serves the manifest exactly as package.sh wrote it, under /rorovad/latest.json, where
        // settings() points.
        svc_->on("GET", "/rorovad/latest.json", FakeResponse{200, {}, manifest, nullptr, std::nullopt});
        svc_->on("GET", "/pkg/quillomar-1.0.3-linux-x86_64.tar.gz", file_answer(package));
        return manifest;
    }

    // A signed payload of `pieces` pieces of 5000 bytes offered as version 1.0.3 at /payload;
    // answers its bytes.
    std::string offer_payload(std::size_t pieces) const {
        // The payload is 'x' bytes, not a real package. Only its download and its signature are
        // used.
        const fs::path payload = work_->path() / "payload.tar.gz";
        write_file(payload, std::string(pieces * 5000, 'x'));
        // The trusted comment names the version and this platform's key, which the check compares
        // with the offer.
        run({"minisign", "-S", "-s", keys_->secret.string(), "-m", payload.string(), "-t",
             fmt::format("quillomar 1.0.3 {}", updater::platform_key())});
        // A flat manifest, with url and signature at the top level instead of under platforms.
        Json manifest = {{"version", "1.0.3"},
                         {"url", svc_->url("/payload")},
                         {"signature", encoding::base64_encode(slurp(payload.string() + ".minisig"))}};
        svc_->on("GET", "/rorovad/latest.json", FakeResponse{200, {}, manifest.dump(), nullptr, std::nullopt});
        return slurp(payload);
    }
    // The payload's pieces sent 30 ms apart.
    static FakeResponse payload_answer(std::string body, bool with_length) {
        FakeResponse r;
        if (with_length) r.stream_length = body.size();
        r.stream = [body](const std::function<bool(std::string_view)>& write) {
            // i * 5000 < size sends a short last piece whole. The stream ends as soon as write
            // answers false.
            for (std::size_t i = 0; i * 5000 < body.size(); ++i) {
                if (!write(std::string_view(body).substr(i * 5000, 5000))) return;
                // Each piece is followed by a 30 ms pause, so 20 pieces take about 600 ms.
                svc_->pause(30ms);
            }
        };
        return r;
    }

    static fs::path installed() { return tmp_->path() / "opt" / "quillomar"; }

    // Version 1.0.2 is older than the offered 1.0.3. The short connect and stall times keep the
    // failing cases quick.
    updater::Settings settings(const fs::path& bundle = installed()) const {
        updater::Settings s;
        s.version = "1.0.2";
        s.endpoint = svc_->url("/rorovad/latest.json");
        s.pubkey = keys_->pubkey;
        s.cache_dir = work_->path() / "cache";
        s.executable = bundle / "bin" / "quillomar";
        s.connect_timeout = 2s;
        s.stall_time = 1s;
        return s;
    }

    // The pending update of a folder made by `pack`, its package copied into the cache folder.
    static updater::Pending pending_of(const fs::path& dir, const fs::path& cache_dir, std::string offered = {}) {
        // Reads this platform's entry from the manifest that pack wrote.
        const Json m = Json::parse(slurp(dir / "latest.json"));
        const Json& e = m["platforms"][std::string(updater::platform_key())];
        updater::Pending p;
        // An empty offered keeps the manifest's version; any other string offers the package as
        // that version.
        p.offer = {offered.empty() ? m["version"].get<std::string>() : offered, std::nullopt, e["url"], e["signature"]};
        const fs::path name = fs::path(p.offer.url).filename();
        // The copy goes into update-download, where a finished download would be, so an install
        // can run without a check first.
        p.package = cache_dir / "update-download" / name;
        fs::create_directories(p.package.parent_path());
        fs::copy_file(dir / name, p.package, fs::copy_options::overwrite_existing);
        return p;
    }

    // A private copy of the installed bundle, for tests that change it.
    fs::path own_bundle(std::string_view prefix = "opt") const {
        // Tests that change a bundle work on a copy, so the shared install stays as it was for
        // later tests.
        const fs::path b = work_->path() / prefix / "quillomar";
        fs::create_directories(b.parent_path());
        EXPECT_TRUE(updater::copy_tree(installed(), b));
        return b;
    }

    // Static inline members are shared by all tests of the suite and need no definition outside
    // the class.
    static inline TempDir* tmp_ = nullptr;
    static inline FakeService* svc_ = nullptr;
    static inline Keys* keys_ = nullptr;
    static inline Keys* other_keys_ = nullptr;
    std::unique_ptr<TempDir> work_;
};

TEST_F(Updater, TheInstallStepMakesABundle) {
    const fs::path b = installed();
    // The install step writes the manifest with a trailing newline.
    EXPECT_EQ(slurp(b / "quillomar-bundle.json"), "{\"name\":\"Quillomar\",\"version\":\"1.0.2\"}\n");
    EXPECT_EQ(::access((b / "bin" / "quillomar").c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_regular_file(b / "share" / "icons" / "quillomar.png"));
    // find_bundle goes from the program up to the bundle's root folder.
    EXPECT_EQ(updater::find_bundle(b / "bin" / "quillomar"), b);
    // The program of a build folder is no bundle.
    EXPECT_EQ(updater::find_bundle(fs::path(QM_BINARY_DIR) / "quillomar"), std::nullopt);

    // The user's install also writes a desktop entry that starts the bundle's program.
    const fs::path data = work_->path() / "data";
    {
        // The guard puts both variables back when it leaves the block, so the desktop entry lands
        // under this test's folder.
        test::EnvGuard guard;
        guard.set("XDG_DATA_HOME", data.string());
        guard.set("XDG_CONFIG_HOME", (work_->path() / "config").string());
        // The prefix holds a space, to check that the Exec line quotes the program's path.
        run({"cmake", "--install", QM_BINARY_DIR, "--component", "desktop-entry", "--prefix",
             (work_->path() / "my opt").string()});
    }
    const std::string entry = slurp(data / "applications" / "app.quillomar.client.desktop");
    // The path in Exec is quoted, and %u passes on the URL that was opened.
    EXPECT_NE(entry.find(fmt::format("Exec=\"{}/my opt/quillomar/bin/quillomar\" %u", work_->path().string())),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/quillomar;"), std::string::npos);

    // A release from the build: the bundle installed stripped, packed, signed and offered.
    const fs::path out = work_->path() / "release";
    // The --build form installs from the build folder, then packs and signs with this suite's key.
    run({fs::path(QM_SOURCE_DIR) / "scripts" / "package.sh", "--build", QM_BINARY_DIR, "--key", keys_->secret.string(),
         "--base-url", "https://cdn.example/rorovad/", "--out", out.string()});
    const fs::path tarball = out / "quillomar-1.0.2-linux-x86_64.tar.gz";
    const Json manifest = Json::parse(slurp(out / "latest.json"));
    EXPECT_EQ(manifest["version"], "1.0.2");
    EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"],
              "https://cdn.example/rorovad/quillomar-1.0.2-linux-x86_64.tar.gz");
    // The signature from the manifest must verify against the build's public key.
    EXPECT_TRUE(updater::verify_file(tarball, manifest["platforms"]["linux-x86_64"]["signature"].get<std::string>(),
                                     keys_->pubkey));
    fs::create_directory(work_->path() / "unpacked");
    // extract_package answers the package's top folder inside the target folder.
    auto top = updater::extract_package(tarball, work_->path() / "unpacked");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(top->filename(), "quillomar");
    EXPECT_EQ(slurp(*top / "quillomar-bundle.json"), slurp(b / "quillomar-bundle.json"));
    EXPECT_EQ(::access((*top / "bin" / "quillomar").c_str(), X_OK), 0);
}

TEST_F(Updater, AGoodUpdateInstallsAndTheRestartRunsTheNewProgram) {
    const fs::path bundle = own_bundle();
    Page page;
    updater::Settings s = settings(bundle);
    // The placeholders are filled in. On linux-x86_64 the query comes out as
    // v=1.0.2&t=linux-x86_64-tar.gz.
    s.endpoint = svc_->url("/rorovad/latest.json?v={{current_version}}&t={{target}}-{{arch}}-{{bundle_type}}");
    svc_->on("GET", "/rorovad/latest.json*",
             FakeResponse{200, {}, slurp(tmp_->path() / "pkg" / "latest.json"), nullptr, std::nullopt});
    updater::Updates u(s, page.host());

    // A user check runs to its end before it returns, so the status can be read right after.
    updater::check(u, true);
    const Json ready = updater::update_status(u);
    EXPECT_EQ(dump_compact(ready),
              R"({"current":"1.0.2","major":true,"notes":"Redesign","state":"ready","version":"1.0.3"})");
    ASSERT_TRUE(updater::is_ready(u));
    auto states = page.states();
    // At least "checking", a downloading notice and "ready".
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), "checking");
    EXPECT_EQ(states.back(), "ready");
    // The menu was told only once, when the update became ready.
    EXPECT_EQ(page.menu, std::vector<bool>{true});
    auto manifest_requests = svc_->requests_to("/rorovad/latest.json");
    ASSERT_FALSE(manifest_requests.empty());
    EXPECT_EQ(manifest_requests.back().query, "v=1.0.2&t=linux-x86_64-tar.gz");
    EXPECT_EQ(manifest_requests.back().header("accept"), "application/json");
    EXPECT_EQ(svc_->requests_to("/pkg/quillomar-1.0.3-linux-x86_64.tar.gz").back().header("accept"),
              "application/octet-stream");

    // A successful install asks the host for exactly one restart.
    ASSERT_TRUE(updater::install_update(u));
    EXPECT_EQ(page.restarts, 1);
    EXPECT_EQ(slurp(bundle / "quillomar-bundle.json"), R"({"name":"Quillomar","version":"1.0.3"})");
    EXPECT_EQ(fs::read_symlink(bundle / "share" / "icons" / "app.png"), "quillomar.png");
    // Installing leaves no staging folder, an empty backup folder and no package behind.
    EXPECT_EQ(entries_in(bundle.parent_path()), 1u);
    EXPECT_TRUE(fs::is_directory(s.cache_dir / "update-backup"));
    EXPECT_EQ(entries_in(s.cache_dir / "update-backup"), 0u);
    EXPECT_EQ(entries_in(s.cache_dir / "update-download"), 0u);
    // The installed update is no longer pending, though the stored status still reads "ready".
    EXPECT_FALSE(updater::is_ready(u));
    EXPECT_EQ(updater::update_status(u)["state"], "ready");  // installing does not change it

    // The restart runs the program now at the recorded path: the new one.
    const fs::path out = work_->path() / "relaunched.txt";
    // The new program writes its report into this file.
    env::set("QM_TEST_RELAUNCH_OUT", out.string());
    ASSERT_TRUE(updater::relaunch(s.executable));
    // The relaunched program runs on its own, so the file is polled for up to 5 s.
    for (int i = 0; i < 500 && slurp(out).empty(); ++i) std::this_thread::sleep_for(10ms);
    // The restart variable holds this process's pid, and no arguments follow it, which explains
    // the trailing space.
    EXPECT_EQ(slurp(out), fmt::format("1.0.3 {} \n", ::getpid()));
    env::unset("QM_TEST_RELAUNCH_OUT");

    // With the pending update used up, a second install is refused.
    EXPECT_EQ(updater::install_update(u), fail("No update is ready"));
}

TEST_F(Updater, FailedChecksEndInErrorAndLeaveTheBundleAlone) {
    // The content fingerprint is compared once at the end. The metadata one is compared after each
    // case and also catches rewrites with the same bytes.
    const auto before = tree_of(installed());
    const auto before_meta = tree_of(installed(), false);
    const std::string good_manifest = slurp(tmp_->path() / "pkg" / "latest.json");
    const std::string package = slurp(tmp_->path() / "pkg" / "quillomar-1.0.3-linux-x86_64.tar.gz");
    const std::string minisig = slurp(tmp_->path() / "pkg" / "quillomar-1.0.3-linux-x86_64.tar.gz.minisig");
    const std::string pkg_path = "/pkg/quillomar-1.0.3-linux-x86_64.tar.gz";
    auto manifest_with_signature = [&](const std::string& sig_file) {
        Json m = Json::parse(good_manifest);
        m["platforms"]["linux-x86_64"]["signature"] = encoding::base64_encode(sig_file);
        return m.dump();
    };
    std::string edited = minisig;
    // 18 is the length of "\ntrusted comment: ", so the 9 characters right after it are replaced
    // with 9 others and only the signed comment changes.
    edited.replace(edited.find("\ntrusted comment: ") + 18, 9, "quillomaX");
    std::string tampered = package;
    // Flipping the low bit of the middle byte keeps the size and breaks the signature.
    tampered[tampered.size() / 2] ^= 0x01;
    FakeResponse truncated;
    // The full length is announced, but only half is sent, so the transfer ends short.
    truncated.stream_length = package.size();
    truncated.stream = [package](const std::function<bool(std::string_view)>& write) {
        write(package.substr(0, package.size() / 2));
    };
    FakeResponse stalled;
    stalled.stream_length = package.size();
    stalled.stream = [package](const std::function<bool(std::string_view)>& write) {
        // After one byte the server is silent for 10 s, far longer than the 1 s stall_time.
        write(package.substr(0, 1));  // then silence, mid-body
        svc_->pause(10s);
    };

    // Two bytes a second: far below the stall floor, yet never silent.
    FakeResponse trickling;
    trickling.stream_length = package.size();
    trickling.stream = [package](const std::function<bool(std::string_view)>& write) {
        // One byte every 500 ms. The loop ends when write or pause answers false, that is, when
        // the client has gone.
        for (std::size_t i = 0; i < package.size() && write(package.substr(i, 1)) && svc_->pause(500ms); ++i) {
        }
    };

    struct Case {
        const char* name;
        // manifest: nullopt keeps the good manifest, an empty string serves a 404, and any other
        // text is served with status 200.
        std::optional<std::string> manifest;
        // answer: when set, it replaces the package route.
        std::optional<FakeResponse> answer;
        std::string pubkey;
        // cap becomes max_package_bytes.
        std::uint64_t cap;
        std::string error;
    };
    // 1 << 30 is 1 GiB, far above any package here.
    const std::uint64_t big = 1 << 30;
    const Case cases[] = {
        {"tampered package",
         {},
         file_answer(tampered),
         keys_->pubkey,
         big,
         "the update package's signature is not valid"},
        {"wrong key", {}, {}, other_keys_->pubkey, big, "the update was signed with another key than this build's"},
        {"edited trusted comment",
         manifest_with_signature(edited),
         {},
         keys_->pubkey,
         big,
         "the update signature's trusted comment is not valid"},
        {"truncated download", {}, truncated, keys_->pubkey, big, "transfer closed with"},
        {"oversized, announced",
         {},
         {},
         keys_->pubkey,
         package.size() - 1,
         fmt::format("the update package is larger than {} bytes", package.size() - 1)},
        {"oversized, streamed",
         {},
         file_answer(package, false),
         keys_->pubkey,
         package.size() - 1,
         fmt::format("the update package is larger than {} bytes", package.size() - 1)},
        {"stalled server", {}, stalled, keys_->pubkey, big, "timed out"},
        {"trickling server", {}, trickling, keys_->pubkey, big, "timed out"},
        {"package missing",
         {},
         FakeResponse{404, {}, "", nullptr, std::nullopt},
         keys_->pubkey,
         big,
         "Download request failed with status: 404 Not Found"},
        {"manifest missing", "", {}, keys_->pubkey, big, "Could not fetch a valid release JSON from the remote"},
        {"no key in this build", {}, {}, "", big, "This build has no update signing key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The routes are reset for each case, so one case's answer cannot carry into the next.
        serve_release(tmp_->path() / "pkg");
        if (c.manifest && c.manifest->empty())
            svc_->on("GET", "/rorovad/latest.json", FakeResponse{404, {}, "", nullptr, std::nullopt});
        else if (c.manifest)
            svc_->on("GET", "/rorovad/latest.json", FakeResponse{200, {}, *c.manifest, nullptr, std::nullopt});
        if (c.answer) svc_->on("GET", pkg_path, *c.answer);
        updater::Settings s = settings();
        s.pubkey = c.pubkey;
        s.max_package_bytes = c.cap;
        Page page;
        updater::Updates u(s, page.host());

        // Every failure must end within 8 s. The stalled and trickling cases rely on stall_time
        // for this.
        const auto started = std::chrono::steady_clock::now();
        updater::check(u, true);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        const Json status = updater::update_status(u);
        EXPECT_EQ(status["state"], "error");
        // The stored error only has to contain the expected text, since some messages carry more
        // after it.
        EXPECT_NE(status.value("error", "").find(c.error), std::string::npos) << status.dump();
        EXPECT_EQ(page.states().back(), "error");
        EXPECT_FALSE(updater::is_ready(u));
        // A failed download leaves nothing in the download folder.
        EXPECT_EQ(entries_in(s.cache_dir / "update-download"), 0u);
        // With nothing ready, install succeeds and answers false.
        auto installed_now = updater::install(u);
        ASSERT_TRUE(installed_now);
        EXPECT_FALSE(*installed_now);
        EXPECT_EQ(tree_of(installed(), false), before_meta);
        // A failed check never makes a backup folder.
        EXPECT_FALSE(fs::exists(s.cache_dir / "update-backup"));
    }
    EXPECT_EQ(tree_of(installed()), before);
}

TEST_F(Updater, ManifestAnswers) {
    // override_url is put in QUILLOMAR_UPDATE_URL. user chooses between a user check and a
    // scheduled one. An empty status means only the "error" state is checked. sent says whether
    // any status reached the page.
    struct Case {
        const char* name;
        FakeResponse manifest;
        std::optional<std::string> override_url;
        bool user;
        std::string status;  // stored status, compact
        bool sent;           // reached the page
    };
    const std::string base = slurp(tmp_->path() / "pkg" / "latest.json");
    Json same = Json::parse(base);
    same["version"] = "1.0.2";
    Json bad_date = Json::parse(base);
    bad_date["pub_date"] = "yesterday";
    Json other_platform = Json::parse(base);
    // The only package is moved under another platform's key.
    other_platform["platforms"] = {{"darwin-x86_64", other_platform["platforms"]["linux-x86_64"]}};
    const std::string up_to_date = R"({"state":"upToDate","version":"1.0.2"})";
    // Scheduled checks store their result without telling the page; user checks tell it. The "bad
    // date" and "no package" cases show that this holds for errors too.
    const Case cases[] = {
        {"204", FakeResponse{204, {}, "", nullptr, std::nullopt}, {}, false, up_to_date, false},
        {"same version, scheduled",
         FakeResponse{200, {}, same.dump(), nullptr, std::nullopt},
         {},
         false,
         up_to_date,
         false},
        {"same version, user", FakeResponse{200, {}, same.dump(), nullptr, std::nullopt}, {}, true, up_to_date, true},
        {"not JSON", FakeResponse{200, {}, "<html>", nullptr, std::nullopt}, {}, false, "", false},
        {"bad date",
         FakeResponse{200, {}, bad_date.dump(), nullptr, std::nullopt},
         {},
         false,
         R"({"error":"the update manifest is not valid: field `pub_date` is not an RFC 3339 date-time","state":"error"})",
         false},
        {"no package for this platform",
         FakeResponse{200, {}, other_platform.dump(), nullptr, std::nullopt},
         {},
         true,
         R"({"error":"the update manifest offers no package for linux-x86_64","state":"error"})",
         true},
        {"override that is no URL is ignored", FakeResponse{204, {}, "", nullptr, std::nullopt}, "not a url", false,
         up_to_date, false},
        {"override without https", FakeResponse{204, {}, "", nullptr, std::nullopt}, "http://127.0.0.1:1/latest.json",
         false,
         R"({"error":"The configured updater endpoint must use a secure protocol like `https`.","state":"error"})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc_->on("GET", "/rorovad/latest.json", c.manifest);
        // The variable is set before the Updates is built and cleared right after the check, so it
        // never reaches the next case.
        if (c.override_url) env::set("QUILLOMAR_UPDATE_URL", *c.override_url);
        Page page;
        updater::Updates u(settings(), page.host());
        updater::check(u, c.user);
        env::unset("QUILLOMAR_UPDATE_URL");
        const Json status = updater::update_status(u);
        if (c.status.empty())
            EXPECT_EQ(status["state"], "error");
        else
            EXPECT_EQ(dump_compact(status), c.status);
        EXPECT_EQ(!page.states().empty(), c.sent);
        // Nothing became ready, so the menu was never told.
        EXPECT_TRUE(page.menu.empty());
    }

    // The override replaces the configured endpoint.
    svc_->on("GET", "/elsewhere.json", FakeResponse{204, {}, "", nullptr, std::nullopt});
    // The configured endpoint points at port 1, where nothing answers, so an upToDate status shows
    // that the override was used.
    env::set("QUILLOMAR_UPDATE_URL", svc_->url("/elsewhere.json"));
    updater::Settings s = settings();
    s.endpoint = "https://127.0.0.1:1/never";
    // Empty Deps: a check with no host callbacks must still work.
    updater::Updates u(s, {});
    updater::check(u, false);
    env::unset("QUILLOMAR_UPDATE_URL");
    EXPECT_EQ(dump_compact(updater::update_status(u)), up_to_date);
}

TEST_F(Updater, ProgressNoticesAreSpacedAndAManualCheckJoinsARunningOne) {
    // A signed payload of 20 pieces sent 30 ms apart.
    const std::string body = offer_payload(20);
    // The same body is served with and without an announced length.
    auto slow = [&](bool with_length) { return payload_answer(body, with_length); };

    for (bool with_length : {true, false}) {
        SCOPED_TRACE(with_length ? "with a length" : "without a length");
        svc_->on("GET", "/payload", slow(with_length));
        Page page;
        updater::Updates u(settings(), page.host());
        // A scheduled check runs; the page hears nothing until the user asks too.
        std::thread scheduled([&u] { updater::check(u, false); });
        while (updater::update_status(u)["state"] != "downloading") std::this_thread::sleep_for(5ms);
        // A scheduled check tells the page nothing.
        EXPECT_TRUE(page.states().empty());
        const Json stored = updater::update_status(u);
        // At the start of the download the progress is the integer 0. Later notices carry floats.
        EXPECT_EQ(dump_compact(stored), R"({"progress":0,"state":"downloading","version":"1.0.3"})");
        updater::check(u, true);  // joins: the stored object goes out at once
        scheduled.join();

        // notices and times are read directly, so the page's lock is held for the rest of the loop
        // body.
        std::lock_guard lock(page.mu);
        ASSERT_GE(page.notices.size(), 2u);
        // The joining user check first sends the stored status unchanged.
        EXPECT_EQ(page.notices.front(), stored);
        EXPECT_TRUE(page.notices.front()["progress"].is_number_integer());
        EXPECT_EQ(page.notices.back()["state"], "ready");
        std::size_t progress = 0;
        double last = -1;
        std::optional<std::chrono::steady_clock::time_point> prev;
        // The first notice and the last ("ready") are skipped; only the progress notices between
        // them are checked.
        for (std::size_t i = 1; i + 1 < page.notices.size(); ++i) {
            const Json& n = page.notices[i];
            ASSERT_EQ(n["state"], "downloading");
            ASSERT_TRUE(n["progress"].is_number_float()) << n.dump();
            EXPECT_GE(n["progress"].get<double>(), last);
            last = n["progress"].get<double>();
            if (prev) {
                // Progress notices come at least 100 ms apart.
                EXPECT_GE(page.times[i] - *prev, 100ms);
            }
            prev = page.times[i];
            ++progress;
        }
        // About 600 ms of download, with notices at least 100 ms apart, leaves room for at most
        // about 7. Without a length no share can be computed, so no progress notices are sent.
        if (with_length) {
            EXPECT_GE(progress, 2u);
            EXPECT_LE(progress, 7u);
        } else {
            EXPECT_EQ(progress, 0u);
        }
    }
}

TEST_F(Updater, AUserCheckStartsAfreshOnlyWhenTheDownloadIsStuck) {
    // Polls for up to 60 s and answers the condition's last value.
    const auto until = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return done();
    };
    const auto count = [](const std::vector<std::string>& states, std::string_view state) {
        return std::ranges::count(states, state);
    };

    // Stuck: the first request of the package trickles (two bytes a second), the next gets it all.
    {
        const std::string package = slurp(tmp_->path() / "pkg" / "quillomar-1.0.3-linux-x86_64.tar.gz");
        // Counts the package requests, so the first can trickle and the ones after it get the
        // whole file.
        std::atomic<int> asked{0};
        svc_->on("GET", "/pkg/quillomar-1.0.3-linux-x86_64.tar.gz", [&asked, package](const RecordedRequest&) {
            if (++asked > 1) return file_answer(package);
            FakeResponse trickling;
            trickling.stream_length = package.size();
            trickling.stream = [package](const std::function<bool(std::string_view)>& write) {
                for (std::size_t i = 0; i < package.size() && write(package.substr(i, 1)) && svc_->pause(500ms); ++i) {
                }
            };
            return trickling;
        });
        updater::Settings s = settings();
        s.stall_time = 600s;  // the stall guard stays out of it
        // Over a 1 s window a trickle of two bytes a second must count as stuck.
        s.stuck_window = 1s;
        Page page;
        updater::Updates u(s, page.host());
        // check_now returns at once and runs the check on its own.
        updater::check_now(u);
        ASSERT_TRUE(until([&] { return updater::download_stuck(u); }));
        // Stderr is captured to see the updater's log line when it starts again.
        testing::internal::CaptureStderr();
        // A user check while the download is stuck drops it and checks again.
        updater::check_now(u);
        ASSERT_TRUE(until([&] { return updater::is_ready(u); }));
        const std::string err = testing::internal::GetCapturedStderr();
        // The package was asked for exactly twice, so the stuck download was dropped and not
        // joined.
        EXPECT_EQ(asked, 2);
        EXPECT_NE(err.find("[updater] the download is stuck; checking again\n"), std::string::npos) << err;
        const auto states = page.states();
        EXPECT_EQ(count(states, "checking"), 2);
        // Dropping the stuck download reports no error.
        EXPECT_EQ(count(states, "error"), 0);
        EXPECT_EQ(states.back(), "ready");
    }

    // Progressing: a signed payload of 40 pieces of 5000 bytes, 30 ms apart, watched over a
    // window far shorter than the download. A user check joins it.
    {
        // 40 pieces at 30 ms take about 1.2 s, four times the 300 ms window.
        svc_->on("GET", "/payload", payload_answer(offer_payload(40), true));
        // Earlier tests may have asked for /payload already, so only requests after this count.
        const std::size_t before = svc_->requests_to("/payload").size();
        updater::Settings s = settings();
        s.stuck_window = 300ms;
        Page page;
        updater::Updates u(s, page.host());
        updater::check_now(u);
        // Past the window's length into the download: half the payload is in.
        ASSERT_TRUE(until([&] {
            const Json st = updater::update_status(u);
            // Waits until half the payload is in, well past one window.
            return st["state"] == "ready" || (st["state"] == "downloading" && st["progress"].get<double>() >= 50);
        }));
        EXPECT_FALSE(updater::download_stuck(u));
        updater::check_now(u);
        ASSERT_TRUE(until([&] { return updater::is_ready(u); }));
        // The joining check made no new request.
        EXPECT_EQ(svc_->requests_to("/payload").size(), before + 1);
        const auto states = page.states();
        EXPECT_EQ(count(states, "checking"), 1);
        EXPECT_EQ(count(states, "error"), 0);
        EXPECT_EQ(states.back(), "ready");
    }
}

TEST_F(Updater, InstallFailuresKeepTheBundleAndStoreAnError) {
    // A package that passed its check but was changed in the cache before the install.
    {
        const fs::path bundle = own_bundle();
        const auto before = tree_of(bundle);
        Page page;
        updater::Updates u(settings(bundle), page.host());
        // A scheduled check that ends ready.
        updater::check(u, false);
        ASSERT_TRUE(updater::is_ready(u));
        const fs::path pkg = u.pending->package;
        std::string bytes = slurp(pkg);
        // Flips one bit of the byte a third of the way into the cached package. The size stays the
        // same.
        bytes[bytes.size() / 3] ^= 0x10;
        write_file(pkg, bytes);
        // The install checks the package's signature again before it changes anything.
        auto r = updater::install_update(u);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update package's signature is not valid");
        EXPECT_EQ(page.restarts, 0);
        EXPECT_EQ(tree_of(bundle), before);
        EXPECT_EQ(entries_in(bundle.parent_path()), 1u);
        // The backup stays until an update is in place and whole.
        EXPECT_EQ(tree_of(u.settings.cache_dir / "update-backup" / "quillomar"), before);
        EXPECT_EQ(dump_compact(updater::update_status(u)),
                  R"({"error":"the update package's signature is not valid","state":"error"})");
        // The menu was told true when the check finished, then false when the install failed.
        EXPECT_EQ(page.menu, (std::vector<bool>{true, false}));
        // Not ready any more: a later check runs again.
        EXPECT_EQ(updater::install_update(u), fail("No update is ready"));
        // A new check downloads again and is ready.
        updater::check(u, false);
        EXPECT_TRUE(updater::is_ready(u));
    }
    // A signed package without a program.
    {
        // Another prefix, so this copy does not clash with the one the first block made.
        const fs::path b = own_bundle("opt2");
        const auto before = tree_of(b);
        const fs::path broken = work_->path() / "broken" / "quillomar";
        write_file(broken / "quillomar-bundle.json", R"({"name":"Quillomar","version":"1.0.3"})");
        // A folder where the program should be.
        fs::create_directories(broken / "bin" / "quillomar");  // a folder where the program should be
        pack(broken, work_->path() / "broken-pkg");
        serve_release(work_->path() / "broken-pkg");
        // Empty Deps: no page or restart callbacks are needed here.
        updater::Updates u(settings(b), {});
        // A stale backup of an earlier run goes first.
        write_file(u.settings.cache_dir / "update-backup" / "old" / "file", "stale");
        updater::check(u, false);
        ASSERT_TRUE(updater::is_ready(u));
        auto r = updater::install(u);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update package holds no program");
        EXPECT_EQ(tree_of(b), before);
        EXPECT_EQ(entries_in(b.parent_path()), 1u);
        // Only one entry is left: the stale "old" is gone, and the new backup is in its place.
        EXPECT_EQ(entries_in(u.settings.cache_dir / "update-backup"), 1u);
        EXPECT_EQ(tree_of(u.settings.cache_dir / "update-backup" / "quillomar"), before);
    }
    // A development build is no bundle: the install fails and no backup is touched.
    {
        updater::Settings s = settings();
        // The build folder's program is not inside an installed bundle.
        s.executable = fs::path(QM_BINARY_DIR) / "quillomar";
        updater::Updates dev(s, {});
        updater::check(dev, false);
        ASSERT_TRUE(updater::is_ready(dev));
        // A marker that must survive, showing the backup folder was not touched.
        write_file(s.cache_dir / "update-backup" / "keep", "untouched");
        testing::internal::CaptureStderr();
        // install_on_quit returns nothing and reports failure only on stderr.
        updater::install_on_quit(dev);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[updater] install on quit failed: This copy of Quillomar is not an installed bundle"),
                  std::string::npos)
            << err;
        EXPECT_EQ(slurp(s.cache_dir / "update-backup" / "keep"), "untouched");
        EXPECT_FALSE(updater::is_ready(dev));
    }
}

TEST_F(Updater, AnInstallWithoutRoomFailsPlainlyAndTheOldAppStillStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // The next release holds 3 MB that do not compress.
    const fs::path next = work_->path() / "big" / "quillomar";
    write_bundle(next, "1.0.3");
    // 3 << 20 is 3 MiB, more than the 2 MiB file system below.
    std::string noise(3 << 20, '\0');
    // Random bytes do not compress, so the package stays larger than the room on the small file
    // system.
    std::mt19937 gen(7);
    for (auto& c : noise) c = static_cast<char>(gen());
    write_file(next / "share" / "data.bin", noise);
    pack(next, work_->path() / "big-pkg");

    // The app lives on a file system with 2 MiB.
    const fs::path small = work_->path() / "small";
    fs::create_directories(small);
    // A 2 MiB tmpfs holds the app.
    run({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", small.string()});
    struct Unmount {
        fs::path at;
        // MNT_DETACH unmounts even while something still uses the mount.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const fs::path bundle = small / "quillomar";
    write_bundle(bundle, "1.0.2");
    const auto before = tree_of(bundle);

    Page page;
    updater::Updates u(settings(bundle), page.host());
    // The pending update is set directly, with no check, so install_update works from the cached
    // package.
    u.pending = pending_of(work_->path() / "big-pkg", u.settings.cache_dir);
    auto r = updater::install_update(u);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), testing::StartsWith("There is not enough free space next to the app to install the update"));
    EXPECT_EQ(dump_compact(updater::update_status(u)), dump_compact(Json{{"error", r.error()}, {"state", "error"}}));
    EXPECT_EQ(page.restarts, 0);
    EXPECT_EQ(tree_of(bundle), before);
    // No staging folder is left on the small file system.
    EXPECT_EQ(entries_in(small), 1u);
    // The backup lives in the cache folder, outside the small file system, and matches the bundle.
    EXPECT_EQ(tree_of(u.settings.cache_dir / "update-backup" / "quillomar"), before);
    // The old program still starts and reports 1.0.2.
    EXPECT_EQ(started_version(bundle, work_->path() / "started.txt"), "1.0.2\n");
}

TEST_F(Updater, AnInstallKilledAtAnyStepLeavesAWholeAppAndTheNextStartClearsUp) {
    const fs::path pristine = work_->path() / "pristine" / "quillomar";
    write_bundle(pristine, "1.0.2");
    const auto old_tree = tree_of(pristine);
    const fs::path bundle = work_->path() / "opt" / "quillomar";
    updater::Settings s = settings(bundle);
    // With the first check an hour away, start_and_stop runs only the start step's cleanup.
    s.first_check_delay = std::chrono::hours(1);
    updater::Updates u(s, {});
    u.pending = pending_of(tmp_->path() / "pkg", s.cache_dir);
    const fs::path package = u.pending->package, error_file = work_->path() / "error.txt";
    // Each run starts from a fresh copy of the old bundle and the cached package.
    auto reset = [&] {
        fs::remove_all(bundle.parent_path());
        fs::create_directories(bundle.parent_path());
        ASSERT_TRUE(updater::copy_tree(pristine, bundle));
        fs::create_directories(package.parent_path());  // each start empties the download folder
        fs::copy_file(tmp_->path() / "pkg" / package.filename(), package, fs::copy_options::overwrite_existing);
    };

    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "with RENAME_EXCHANGE" : "without RENAME_EXCHANGE");
        // The traced child cannot report to the test, so it writes its error into a file. It exits
        // 0 only when install answers true.
        auto body = [&] {
            auto r = updater::install(u);
            std::ofstream(error_file) << (r ? "" : r.error());
            return r && *r ? 0 : 1;
        };
        reset();
        // kill_at 0 lets the install run to its end, and so counts how many changes it makes.
        const auto [points, status] = run_killed_at(body, exchange, 0);
        std::map<std::string, std::string> new_tree;
        if (exchange) {
            ASSERT_EQ(status, 0) << slurp(error_file);
            EXPECT_EQ(slurp(bundle / "quillomar-bundle.json"), R"({"name":"Quillomar","version":"1.0.3"})");
            new_tree = tree_of(bundle);
        } else {
            // Without exchanging renames the install refuses, and the bundle stays as it was.
            ASSERT_EQ(status, 1);
            EXPECT_EQ(slurp(error_file),
                      "The app's folder is on a file system that cannot swap folders in one step, so updates cannot "
                      "be installed there.");
            EXPECT_EQ(tree_of(bundle), old_tree);
        }
        // Whether it succeeded or refused, the full run leaves only the bundle next to it.
        EXPECT_EQ(entries_in(bundle.parent_path()), 1u);
        // More than 20 change points, so the loop below walks a real sequence of steps.
        ASSERT_GT(points, 20);

        // Kills after each change from 1 to points - 1. Killing after the last change is not
        // tried.
        for (int kill_at = 1; kill_at < points; ++kill_at) {
            reset();
            ASSERT_EQ(run_killed_at(body, exchange, kill_at).second, -1);
            ASSERT_TRUE(fs::is_directory(bundle)) << "killed after change " << kill_at;
            const auto now = tree_of(bundle);
            // After any kill the bundle is whole, either old or new. New is possible only with
            // exchanging renames.
            ASSERT_TRUE(now == old_tree || (exchange && now == new_tree)) << "killed after change " << kill_at;
            updater::Updates next(s, {});
            // The next start must clear all leftovers of the killed install.
            start_and_stop(next);
            ASSERT_EQ(entries_in(bundle.parent_path()), 1u) << "killed after change " << kill_at;
        }
    }
}

TEST_F(Updater, TheNextStartRemovesOnlyWhatAnInterruptedInstallLeft) {
    const fs::path bundle = work_->path() / "opt" / "quillomar";
    write_bundle(bundle, "1.0.2");
    const fs::path beside = bundle.parent_path();
    // The staging folders that are cleared are named with a dot, the prefix and a v4 UUID.
    auto staging_name = [] { return ".quillomar-update-" + ids::uuid_v4(); };
    const fs::path leftover = beside / staging_name(), held = beside / staging_name(), link = beside / staging_name();
    // A staging folder that no one holds, as a killed install leaves it.
    write_file(leftover / "quillomar" / "bin" / "quillomar", "old");
    write_file(held / "quillomar" / "file", "in use");
    // The suffix is not a UUID, so the name is not a staging name.
    write_file(beside / ".quillomar-update-1" / "file", "not ours");
    // The leading dot is missing, so this is not a staging name either.
    write_file(beside / "quillomar-update-x" / "file", "not ours");
    write_file(work_->path() / "elsewhere" / "file", "not ours");
    // A symlink with a staging name that points outside. It must stay, and so must what it points
    // to.
    fs::create_directory_symlink(work_->path() / "elsewhere", link);
    // An exclusive lock on the staging folder marks an install still in progress, so the start
    // leaves the folder alone.
    UniqueFd lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);  // an install that is still running

    updater::Settings s = settings(bundle);
    s.first_check_delay = std::chrono::hours(1);
    updater::Updates u(s, {});
    start_and_stop(u);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(slurp(held / "quillomar" / "file"), "in use");
    EXPECT_EQ(slurp(beside / ".quillomar-update-1" / "file"), "not ours");
    EXPECT_EQ(slurp(beside / "quillomar-update-x" / "file"), "not ours");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(work_->path() / "elsewhere" / "file"), "not ours");
    EXPECT_EQ(slurp(bundle / "quillomar-bundle.json"), R"({"name":"Quillomar","version":"1.0.2"})");
}

TEST_F(Updater, OnlyAPackageSignedForTheOfferedVersionAndThisPlatformInstalls) {
    const std::string platform(updater::platform_key());
    // A platform other than this one, to sign a package for.
    const std::string other = platform == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
    // A genuine, signed package of an older release.
    const fs::path older = work_->path() / "older" / "quillomar";
    write_bundle(older, "1.0.1");
    pack(older, work_->path() / "older-pkg");
    const fs::path older_pkg = work_->path() / "older-pkg" / fmt::format("quillomar-1.0.1-{}.tar.gz", platform);
    const fs::path good_pkg = tmp_->path() / "pkg" / fmt::format("quillomar-1.0.3-{}.tar.gz", platform);
    // A package signed again with another trusted comment; answers its copy and the signature.
    int copies = 0;
    // Each call signs a fresh copy, so each signature has its own .minisig file.
    auto signed_as = [&](const fs::path& package, const std::string& comment) {
        const fs::path copy = work_->path() / fmt::format("signed-{}.tar.gz", ++copies);
        fs::copy_file(package, copy);
        run({"minisign", "-S", "-s", keys_->secret.string(), "-m", copy.string(), "-t", comment});
        return std::pair{copy, encoding::base64_encode(slurp(copy.string() + ".minisig"))};
    };
    const Json older_manifest = Json::parse(slurp(work_->path() / "older-pkg" / "latest.json"));

    struct Case {
        const char* name;
        // The file and its Base64 signature.
        std::pair<fs::path, std::string> package;  // the file and its signature
        // passes_check says whether the check accepts the package and ends ready.
        bool passes_check;
        std::string error;
    };
    // The first three are refused at the check because of what their signed comment names. The
    // fourth's comment names 1.0.3, but the package holds 1.0.1, which is found only at install.
    const Case cases[] = {
        {"an older release offered as the newer one",
         {older_pkg, older_manifest["platforms"][platform]["signature"].get<std::string>()},
         false,
         "the update package is version 1.0.1, not the offered 1.0.3"},
        {"another platform", signed_as(good_pkg, "quillomar 1.0.3 " + other), false,
         fmt::format("the update package is for {}, not for {}", other, platform)},
        {"a comment that names nothing", signed_as(good_pkg, "timestamp:1700000000 file:quillomar.tar.gz"), false,
         "the update package's signed comment does not name its version and platform"},
        {"an older release signed as the newer one", signed_as(older_pkg, "quillomar 1.0.3 " + platform), true,
         "the update package holds version 1.0.1, not the offered 1.0.3"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bundle.
        const fs::path bundle = work_->path() / fmt::format("opt-{}", ++i) / "quillomar";
        write_bundle(bundle, "1.0.2");
        const auto before = tree_of(bundle);
        // Each case gets its own package route.
        const std::string path = fmt::format("/pkg/case-{}.tar.gz", i);
        const Json manifest = {{"version", "1.0.3"}, {"url", svc_->url(path)}, {"signature", c.package.second}};
        svc_->on("GET", "/rorovad/latest.json", FakeResponse{200, {}, manifest.dump(), nullptr, std::nullopt});
        svc_->on("GET", path, file_answer(slurp(c.package.first)));
        Page page;
        updater::Updates u(settings(bundle), page.host());

        updater::check(u, true);
        EXPECT_EQ(updater::is_ready(u), c.passes_check);
        // Refused packages are put in place as if they had passed, to show that install_update
        // refuses them on its own.
        if (!c.passes_check) {
            EXPECT_EQ(dump_compact(updater::update_status(u)),
                      dump_compact(Json{{"error", c.error}, {"state", "error"}}));
            // The same package put in place of a good one after the check is refused again.
            const fs::path cached = u.settings.cache_dir / "update-download" / "update.tar.gz";
            fs::create_directories(cached.parent_path());
            fs::copy_file(c.package.first, cached);
            u.pending = updater::Pending{{"1.0.3", std::nullopt, svc_->url(path), c.package.second}, cached};
        }
        // The install refuses with the same error as the check, and the bundle stays as it was.
        EXPECT_EQ(updater::install_update(u), fail(c.error));
        EXPECT_EQ(page.restarts, 0);
        EXPECT_EQ(dump_compact(updater::update_status(u)), dump_compact(Json{{"error", c.error}, {"state", "error"}}));
        EXPECT_EQ(tree_of(bundle), before);
        EXPECT_EQ(entries_in(bundle.parent_path()), 1u);
    }
}

TEST_F(Updater, TheScheduleWaitsFromTheEndOfEachCheck) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::steady_clock::time_point> arrivals, answered;
    // Records when each request arrives, answers after 150 ms, and records when it answered.
    svc_->on("GET", "/rorovad/latest.json", [&](const RecordedRequest&) {
        {
            std::lock_guard lock(mu);
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        svc_->pause(150ms);
        std::lock_guard lock(mu);
        answered.push_back(std::chrono::steady_clock::now());
        cv.notify_all();
        return FakeResponse{204, {}, "", nullptr, std::nullopt};
    });
    updater::Settings s = settings();
    s.first_check_delay = 200ms;
    // The interval is counted from the end of each check.
    s.check_interval = 250ms;
    Page page;
    updater::Updates u(s, page.host());
    test::BareContext app;
    updater::schedule(app.ctx, u);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.ctx.start());
    // A second start must not start a second schedule.
    ASSERT_TRUE(app.ctx.start());  // a second start does nothing
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return answered.size() >= 3; }));
    }
    app.ctx.stop();
    std::lock_guard lock(mu);
    ASSERT_GE(arrivals.size(), 3u);
    // The first request waits out the 200 ms first delay.
    EXPECT_GE(arrivals[0] - started, 200ms);
    // Each check asks only once the one before has been answered and the interval has passed since.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        ASSERT_LT(i - 1, answered.size());
        // The interval counts from the answer, so arrivals are at least 150 + 250 = 400 ms apart.
        EXPECT_GE(arrivals[i] - answered[i - 1], 250ms);
    }
    EXPECT_EQ(dump_compact(updater::update_status(u)), R"({"state":"upToDate","version":"1.0.2"})");
    // Scheduled checks tell the page nothing.
    EXPECT_TRUE(page.states().empty());

    // Stopping does not wait out the first delay (or the test would not end).
    updater::Settings slow = settings();
    // Stop must return at once and not wait out this hour.
    slow.first_check_delay = std::chrono::hours(1);
    updater::Updates idle(slow, {});
    test::BareContext idle_app;
    updater::schedule(idle_app.ctx, idle);
    ASSERT_TRUE(idle_app.ctx.start());
    idle_app.ctx.stop();
    // No check ran, so the status is still idle.
    EXPECT_EQ(dump_compact(updater::update_status(idle)), R"({"state":"idle"})");
}

TEST_F(Updater, AUserCheckRunsOnItsOwnAndAConnectionThatHangsEnds) {
    SilentServer silent;
    updater::Settings s = settings();
    // The endpoint points at the silent server's port.
    s.endpoint = fmt::format("https://127.0.0.1:{}/latest.json", silent.port());
    Page page;
    updater::Updates u(s, page.host());
    const auto t0 = std::chrono::steady_clock::now();
    updater::check_now(u);
    // check_now must return within 500 ms, so the check runs on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    while (updater::update_status(u)["state"] != "error" && std::chrono::steady_clock::now() - t0 < 10s)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(updater::update_status(u)["state"], "error");
    // The connection that hangs must end in an error within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(page.states(), (std::vector<std::string>{"checking", "error"}));
}

TEST(UpdaterSignatures, RealMinisignSignaturesInBothForms) {
    TempDir tmp;
    const Keys keys = make_keys(tmp.path() / "k");
    const Keys other = make_keys(tmp.path() / "o");
    const fs::path file = tmp.path() / "package.tar.gz";
    // 70000 bytes of 'q'.
    write_file(file, std::string(70000, 'q'));
    const fs::path empty = tmp.path() / "empty";
    // An empty file, to check signatures over zero bytes.
    write_file(empty, "");
    const std::string pub_text = slurp(tmp.path() / "k" / "key.pub");
    // The second line of the key file, 56 characters.
    const std::string key_line = pub_text.substr(pub_text.find('\n') + 1, 56);

    // -l makes the legacy form, which signs the file itself. The default form signs a hash of the
    // file.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // Both files are signed on each pass, which replaces the last pass's .minisig files.
        for (const auto& f : {file, empty}) {
            std::vector<std::string> argv = {"minisign", "-S", "-s", keys.secret.string(), "-m", f.string()};
            if (legacy) argv.push_back("-l");
            run(argv);
        }
        const std::string sig = slurp(file.string() + ".minisig");
        ASSERT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU");  // "Ed" / "ED" in Base64
        const std::string sig64 = encoding::base64_encode(sig);
        // The key as the build carries it, as its key line, as the key file's text.
        for (const std::string& pk : {keys.pubkey, key_line, pub_text})
            EXPECT_TRUE(updater::verify_file(file, sig64, pk)) << pk;
        // The raw signature text is also accepted, not only its Base64 form.
        EXPECT_TRUE(updater::verify_file(file, sig, keys.pubkey));
        EXPECT_TRUE(updater::verify_file(empty, slurp(empty.string() + ".minisig"), keys.pubkey));

        EXPECT_EQ(updater::verify_file(file, sig64, other.pubkey),
                  fail("the update was signed with another key than this build's"));
        // A signature made for the 70000-byte file does not verify for the empty one.
        EXPECT_EQ(updater::verify_file(empty, sig64, keys.pubkey), fail("the update package's signature is not valid"));
        std::string comment = sig;
        // One inserted character breaks the trusted comment while the rest of the signature stays.
        comment.insert(comment.find("\ntrusted comment: ") + 18, "x");
        EXPECT_EQ(updater::verify_file(file, comment, keys.pubkey),
                  fail("the update signature's trusted comment is not valid"));
        EXPECT_EQ(updater::verify_file(file, "bm90IGEgc2lnbmF0dXJl", keys.pubkey),
                  fail("the update signature is not a minisign signature"));
        EXPECT_EQ(updater::verify_file(file, sig64, "c29tZXRoaW5nIGVsc2U="),
                  fail("the update signing key is not a minisign public key"));
        // An empty key is refused; only that it fails is checked, not the message.
        EXPECT_FALSE(updater::verify_file(file, sig64, ""));
    }
}

TEST(UpdaterRestart, ARelaunchedProcessWaitsForItsPredecessor) {
    // Without the hand-over it returns at once (the limit is never waited out).
    updater::await_predecessor(std::chrono::hours(1));

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The child blocks on read until the parent closes its write end, so the parent decides when
    // the child ends.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[1]);
        char c;
        (void)::read(ends[0], &c, 1);  // until the parent lets go
        ::_exit(0);
    }
    ::close(ends[0]);
    // The variable names the child as the process to wait for.
    env::set("QUILLOMAR_RESTART_AFTER", std::to_string(child));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        updater::await_predecessor(std::chrono::hours(1));
        returned = true;
    });
    // While the predecessor lives the wait goes on: the predecessor ends only after this check.
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so its pid cannot be reused. An si_pid of 0 means it has
    // not exited yet.
    EXPECT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0);
    EXPECT_FALSE(returned.load());
    ::close(ends[1]);  // the predecessor ends
    // The join returns only after await_predecessor has returned.
    waiter.join();
    // It returned after the predecessor had ended.
    info = {};
    EXPECT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    // The child had exited by the time the wait returned.
    EXPECT_EQ(info.si_pid, child);
    // await_predecessor clears the variable.
    EXPECT_FALSE(env::get("QUILLOMAR_RESTART_AFTER"));
    ::waitpid(child, nullptr, 0);
}

}  // namespace
