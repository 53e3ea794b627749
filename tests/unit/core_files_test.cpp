/*
 * These tests cover files::atomic_write: replacing content, file modes, creating parents, failures
 * that leave the old state, and writers killed part-way that must never leave a mixed file. They
 * also cover clearing leftover temporary files, both at start and on the next write of the same
 * name. Other tests cover read_file size caps, path_text replacing invalid UTF-8, the home and XDG
 * base folders, parsing of the user-dirs file, and env::get rejecting invalid UTF-8. Forked
 * children run writes that get killed or hit resource limits. EnvGuard puts every changed
 * environment variable back when a test ends.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

using test::slurp;

using test::write_file;

// Names are sorted so comparisons do not depend on directory iteration order. Hidden names are
// listed too, which is how a leftover temporary file shows up.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
// If stat fails, the zeroed struct makes this return 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // Each name's value is saved at construction, with nullopt for a variable that was unset.
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* n : names) saved_[n] = env::get_raw(n);
    }
    ~EnvGuard() {
        // Each variable goes back to its saved value, and one that was unset before is unset
        // again.
        for (const auto& [n, v] : saved_) v ? env::set(n, *v) : env::unset(n);
    }
    // put saves nothing itself. Any name it changes must also be listed in a guard that lives for
    // the test.
    static void put(const char* name, const std::optional<std::string>& value) {
        value ? env::set(name, *value) : env::unset(name);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

// The first write creates the file with exactly 0600. After the chmod, the replacement keeps 0640.
// Embedded NUL bytes and empty content must both survive, and new_file_mode picks the mode of a
// new file.
TEST(AtomicWrite, ReplacesContentKeepsModesAndLeavesNoTemporaryFiles) {
    TempDir tmp;
    const fs::path target = tmp.path() / "store.json";

    ASSERT_TRUE(files::atomic_write(target, "first"));
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);  // exact, whatever the umask

    ::chmod(target.c_str(), 0640);
    // The explicit length keeps the NUL: "second" is 6 bytes, the NUL 1 and "bytes" 5, which makes
    // 12.
    ASSERT_TRUE(files::atomic_write(target, std::string("second\0bytes", 12)));
    EXPECT_EQ(slurp(target), std::string("second\0bytes", 12));
    EXPECT_EQ(mode_of(target), 0640u);  // a replaced file keeps its bits

    ASSERT_TRUE(files::atomic_write(target, ""));
    EXPECT_EQ(slurp(target), "");

    const fs::path other = tmp.path() / "other";
    ASSERT_TRUE(files::atomic_write(other, "x", {.new_file_mode = 0644}));
    EXPECT_EQ(mode_of(other), 0644u);
    // Only the two targets remain, so no temporary file outlived its write.
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"other", "store.json"}));
}

TEST(AtomicWrite, CreatesParentsOnlyWhenAsked) {
    TempDir tmp;
    const fs::path target = tmp.path() / "a" / "b" / "prefs.json";
    // Without create_parents, a missing parent folder is an error and nothing is created along the
    // way.
    auto refused = files::atomic_write(target, "{}");
    ASSERT_FALSE(refused);
    // Errors read as the system message followed by "(os error N)", here errno 2.
    EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(tmp.path() / "a"));

    ASSERT_TRUE(files::atomic_write(target, "{}", {.create_parents = true}));
    EXPECT_EQ(slurp(target), "{}");
}

TEST(AtomicWrite, FailuresLeaveTheOldStateAndNoTemporaryFiles) {
    // Failures that root hits too.
    TempDir tmp;
    write_file(tmp.path() / "plain", "not a folder");
    fs::create_directory(tmp.path() / "dir");
    write_file(tmp.path() / "dir" / "inside", "kept");
    struct Case {
        fs::path target;
        bool create_parents;
        std::string error;
    };
    // "dir/.." names the temp folder itself, which is a directory, so it fails the same way as
    // "dir".
    const Case cases[] = {
        {tmp.path() / "plain" / "x.json", false, "Not a directory (os error 20)"},
        {tmp.path() / "plain" / "sub" / "x.json", true, "Not a directory (os error 20)"},
        // The temporary file is written, then the rename over a folder fails: it must go.
        {tmp.path() / "dir", false, "Is a directory (os error 21)"},
        {tmp.path() / "dir" / "..", false, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        auto r = files::atomic_write(c.target, "new", {.create_parents = c.create_parents});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // After all four failures, the existing file and folder are untouched and no temporary file is
    // left in either folder.
    EXPECT_EQ(slurp(tmp.path() / "plain"), "not a folder");
    EXPECT_EQ(slurp(tmp.path() / "dir" / "inside"), "kept");
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"dir", "plain"}));
    EXPECT_EQ(entries(tmp.path() / "dir"), (std::vector<std::string>{"inside"}));
}

TEST(AtomicWrite, AFailedWriteKeepsTheOldFile) {
    // A file-size limit makes the write itself fail half-way, for root as well.
    TempDir tmp;
    const fs::path target = tmp.path() / "store.json";
    write_file(target, "old content");
    // The file-size limit and the ignored signal apply only in the child. Its exit code carries
    // the result, because a gtest assertion in the child would not reach the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 4096 bytes, far below the 100000 bytes written, so the write stops
        // part-way.
        struct rlimit lim {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = files::atomic_write(target, std::string(100000, 'x'));
        ::_exit(!r && r.error() == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(target), "old content");
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"store.json"}));
}

TEST(AtomicWrite, AKilledWriterNeverLeavesAMixedFile) {
    TempDir tmp;
    const fs::path target = tmp.path() / "store.json";
    // The two contents differ in both byte and length, 256 KiB of 'a' against 300 KiB of 'b', so
    // any mix or truncation is detectable.
    const std::string a(256 * 1024, 'a'), b(300 * 1024, 'b');
    ASSERT_TRUE(files::atomic_write(target, a));
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child alternates between b and a forever and never returns. Only SIGKILL ends
            // it.
            for (int i = 0;; ++i) (void)files::atomic_write(target, i % 2 ? a : b);
        }
        // The kill lands at a different point each round: 15 ms in round 0, then 22, 29, 36 and 43
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string now = slurp(target);
        // Whenever the child dies, the target holds one whole version, never a mix.
        EXPECT_TRUE(now == a || now == b) << "size " << now.size();
    }
}

namespace {

// Only names that is_write_temp recognises are kept.
std::vector<std::string> write_temps(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : entries(dir))
        if (files::is_write_temp(name)) out.push_back(name);
    return out;
}

// Both the access and the modification time are moved back by the given minutes, so the file looks
// old to any age check.
void age(const fs::path& p, std::chrono::minutes by) {
    const auto then = std::chrono::system_clock::now() - by;
    const timespec t{std::chrono::system_clock::to_time_t(then), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(AtomicWrite, TheTempFileOfAWriterKilledMidWriteIsClearedAtStart) {
    TempDir tmp;
    const fs::path target = tmp.path() / "store.json";
    // 32 << 20 is 32 MiB, large enough that a write is often caught while its temporary file
    // exists. The loop below waits for that file before killing the child.
    const std::string big(32 << 20, 'b');
    ASSERT_TRUE(files::atomic_write(target, "old"));
    // The test retries up to 20 rounds and stops as soon as one leftover temporary file has
    // survived a kill.
    for (int round = 0; round < 20 && write_temps(tmp.path()).empty(); ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            for (;;) (void)files::atomic_write(target, big);
        while (write_temps(tmp.path()).empty()) std::this_thread::yield();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(write_temps(tmp.path()).size(), 1u);
    const std::string uuid = ids::uuid_v4();
    // Look-alikes that are not ours stay.
    const std::vector<std::string> others = {".store.json.quillomar-not-a-uuid", "store.json.quillomar-" + uuid,
                                             ".store.json.quillomar-" + uuid + ".bak", ".quillomar-" + uuid};
    for (const auto& name : others) write_file(tmp.path() / name, "x");
    // is_write_temp matches this directory name, as the check below shows, yet clearing must not
    // remove a directory.
    fs::create_directory(tmp.path() / (".dir.quillomar-" + ids::uuid_v4()));

    // The return value counts what was removed: only the one killed writer's file.
    EXPECT_EQ(files::remove_write_leftovers(tmp.path()), 1u);
    EXPECT_TRUE(write_temps(tmp.path()).size() == 1u && fs::is_directory(tmp.path() / write_temps(tmp.path())[0]));
    for (const auto& name : others) EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;
    const std::string now = slurp(target);
    // The killed write may or may not have finished its rename, so either content is allowed.
    EXPECT_TRUE(now == "old" || now == big);
}

// In a folder that others may write too (a project folder), the next write of a name removes
// that name's old leftovers only: not a fresh one (another process may be writing it) and not
// those of other names.
TEST(AtomicWrite, TheNextWriteOfANameRemovesItsOldLeftoversOnly) {
    TempDir tmp;
    // Only old_one and other are aged by 10 minutes. fresh keeps its new time, so it may still
    // belong to a live writer.
    const fs::path dir = tmp.path();
    const std::string old_one = ".notes.md.quillomar-" + ids::uuid_v4(),
                      fresh = ".notes.md.quillomar-" + ids::uuid_v4(), other = ".other.md.quillomar-" + ids::uuid_v4();
    for (const auto& name : {old_one, fresh, other}) write_file(dir / name, "partial");
    age(dir / old_one, std::chrono::minutes(10));
    age(dir / other, std::chrono::minutes(10));

    ASSERT_TRUE(files::atomic_write(dir / "notes.md", "new"));
    EXPECT_EQ(slurp(dir / "notes.md"), "new");
    // Writing notes.md removed only its own aged leftover. The fresh one and the other name's
    // leftover stay.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{fresh, other, "notes.md"}));

    // A name near the limit still leaves room for its temporary file.
    const std::string long_name = std::string(250, 'n') + ".md";
    ASSERT_TRUE(files::atomic_write(dir / long_name, "long"));
    EXPECT_EQ(slurp(dir / long_name), "long");
    // The four entries are fresh, other, notes.md and the long name, so this write left no
    // temporary file behind.
    EXPECT_EQ(entries(dir).size(), 4u);
}

// Clearing at start while this process writes never takes a write's temporary file.
TEST(AtomicWrite, ClearingLeftoversNeverTakesAWriteInFlight) {
    TempDir tmp;
    const std::string bytes(256 << 10, 'w');
    std::atomic<bool> done{false};
    int failed = 0;
    std::thread writer([&] {
        // The writer makes 300 writes of 256 KiB, while the main thread keeps clearing the same
        // folder.
        for (int i = 0; i < 300; ++i)
            if (!files::atomic_write(tmp.path() / "state.json", bytes)) ++failed;
        done = true;
    });
    std::size_t removed = 0;
    while (!done) removed += files::remove_write_leftovers(tmp.path());
    writer.join();
    EXPECT_EQ(failed, 0);
    // No clearing pass removed anything, and no write failed, so a live write's temporary file was
    // never taken.
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"state.json"}));
}

TEST(ReadFile, ReadsUpToTheCap) {
    TempDir tmp;
    write_file(tmp.path() / "f", "0123456789");
    fs::create_directory(tmp.path() / "d");
    struct Case {
        fs::path path;
        std::uint64_t cap;
        std::optional<std::string> content;
        std::string error;
    };
    // A cap equal to the size is accepted, as 10 bytes with cap 10 shows. One byte over fails with
    // the cap in the message, and a missing path or a directory gives the usual OS errors.
    const Case cases[] = {
        {tmp.path() / "f", 10, "0123456789", ""},
        {tmp.path() / "f", 100, "0123456789", ""},
        {tmp.path() / "f", 9, std::nullopt, "file is larger than 9 bytes"},
        {tmp.path() / "missing", 10, std::nullopt, "No such file or directory (os error 2)"},
        {tmp.path() / "d", 10, std::nullopt, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " cap " + std::to_string(c.cap));
        auto r = files::read_file(c.path, c.cap);
        if (c.content) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.content);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // A file without a known size (procfs) is still capped while reading.
    auto proc = files::read_file("/proc/self/status", 16);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error(), "file is larger than 16 bytes");
}

TEST(PathText, ReplacesInvalidUtf8) {
    // The literal is split after \xFF because a hex escape would otherwise swallow the following
    // 'b'. The valid two-byte é is kept, and the lone \xFF becomes the three-byte UTF-8
    // replacement character.
    EXPECT_EQ(files::path_text(fs::path("/tmp/caf\xC3\xA9/a\xFF"
                                        "b")),
              "/tmp/caf\xC3\xA9/a\xEF\xBF\xBD"
              "b");
}

TEST(AppDirs, FollowHomeAndAbsoluteXdgValues) {
    EnvGuard guard{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    const std::string id = QUILLOMAR_BUNDLE_ID;
    ASSERT_EQ(id, "app.quillomar.client");
    using O = std::optional<std::string>;
    struct Case {
        O home, config, data, cache;
        std::string want_config, want_data, want_cache;
    };
    // Each case sets HOME and the three XDG variables. An empty want means the value must fall
    // back to the password database home.
    const Case cases[] = {
        {"/home/u", O{}, O{}, O{}, "/home/u/.config/", "/home/u/.local/share/", "/home/u/.cache/"},
        {"/home/u", "/x/conf", "/x/data", "/x/cache", "/x/conf/", "/x/data/", "/x/cache/"},
        // Relative and empty XDG values are ignored.
        {"/home/u", "rel/conf", "", "./cache", "/home/u/.config/", "/home/u/.local/share/", "/home/u/.cache/"},
        // An absolute XDG value needs no home.
        {O{}, "/x/conf", O{}, O{}, "/x/conf/", "", ""},
        {"/home/\xFF"
         "u",
         O{}, O{}, O{},
         "/home/\xFF"
         "u/.config/",
         "/home/\xFF"
         "u/.local/share/",
         "/home/\xFF"
         "u/.cache/"},
    };
    // Without HOME the password database names the home.
    struct passwd* pw = ::getpwuid(::getuid());
    // getpwuid may return null. An empty pw_home then means no folder can be found at all.
    const std::string pw_home = pw && pw->pw_dir ? pw->pw_dir : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(no HOME)") + " " + c.config.value_or("-"));
        EnvGuard::put("HOME", c.home);
        EnvGuard::put("XDG_CONFIG_HOME", c.config);
        EnvGuard::put("XDG_DATA_HOME", c.data);
        EnvGuard::put("XDG_CACHE_HOME", c.cache);
        // An empty want builds the fallback as the password home, then the usual subfolder, then
        // the id. With no password home the result must be empty. Otherwise want already ends in
        // '/' and only the id is appended.
        auto expect = [&](const std::optional<fs::path>& got, const std::string& want, const char* under) {
            const std::string full =
                want.empty() ? (pw_home.empty() ? "" : pw_home + "/" + under + "/" + id) : want + id;
            if (full.empty())
                EXPECT_FALSE(got.has_value());
            else
                EXPECT_EQ(got.value_or("").native(), full);
        };
        expect(files::config_dir(), c.want_config, ".config");
        expect(files::data_dir(), c.want_data, ".local/share");
        expect(files::cache_dir(), c.want_cache, ".cache");
    }
    EnvGuard::put("HOME", "/home/v");
    EXPECT_EQ(files::home_dir(), fs::path("/home/v"));
    EnvGuard::put("HOME", "");
    // An empty HOME is treated like an unset one, so the home comes from the password database.
    EXPECT_EQ(files::home_dir().value_or("").native(), pw_home);
}

TEST(UserDirs, ReadsTheUserDirsFile) {
    const fs::path home = "/home/u";
    using O = std::optional<std::string>;
    struct Case {
        std::string text;
        std::optional<fs::path> home;
        O want;
    };
    // These cases pin the parsing rules. $HOME is expanded only before '/' or at the end, so
    // "$HOMEWORK" does not count. Relative values and unclosed quotes are refused, and the last
    // matching line wins. Leading spaces, CRLF, escaped quotes and dollars, and unquoted values
    // with a trailing comment are all handled. Without a home, $HOME values give none.
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home, "/home/u/Downloads"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n", home,
         "/data/dl"},
        {"XDG_DOWNLOAD_DIR=\"/data/dl\"", std::nullopt, "/data/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", std::nullopt, O{}},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", home, O{}},
        {"# XDG_DOWNLOAD_DIR=\"/x\"\n", home, O{}},
        {"", home, O{}},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", home, O{}},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", home, "/second"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home, "/home/u"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home, "/home/u"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"DL\\\" \\$x\"\n", home, "/home/u/My \"DL\" $x"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", home, O{}},
        {"XDG_DOWNLOAD_DIR=\"/never closed\n", home, O{}},
        {"  XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\r\n", home, "/home/u/Téléchargements"},
        {"XDG_DOWNLOAD_DIR=$HOME/bare # comment\n", home, "/home/u/bare"},
        {"XDG_DOWNLOAD_DIRX=\"/x\"\nMY_XDG_DOWNLOAD_DIR=\"/y\"\n", home, O{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // "DOWNLOAD" selects the XDG_DOWNLOAD_DIR key. Only an exact key matches, so the lines
        // with XDGX and MY_ prefixes are ignored.
        auto got = files::user_dir_from(c.text, "DOWNLOAD", c.home);
        if (c.want)
            EXPECT_EQ(got.value_or("(none)"), fs::path(*c.want));
        else
            EXPECT_FALSE(got.has_value()) << *got;
    }
}

TEST(UserDirs, WellKnownFoldersComeFromTheConfigHomeElseTheUsualFolderWhenItExists) {
    EnvGuard guard{"HOME", "XDG_CONFIG_HOME"};
    TempDir tmp;
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home / ".config");
    EnvGuard::put("HOME", home.string());
    EnvGuard::put("XDG_CONFIG_HOME", std::nullopt);
    using files::UserFolder;
    // With no user-dirs entry, ~/Downloads is used only once it exists.
    EXPECT_FALSE(files::downloads_dir().has_value());  // no entry, no ~/Downloads
    fs::create_directories(home / "Downloads");
    EXPECT_EQ(files::downloads_dir(), home / "Downloads");

    // A desktop pointed at the home itself counts as none.
    write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n");
    // An entry is used even though "Fetched" was never created, while the fallback ~/Downloads
    // required an existing folder.
    EXPECT_EQ(files::downloads_dir(), home / "Fetched");
    EXPECT_FALSE(files::user_folder(UserFolder::desktop).has_value());
    fs::create_directories(home / "Desktop");
    EXPECT_EQ(files::user_folder(UserFolder::desktop), home / "Desktop");
    EXPECT_FALSE(files::user_folder(UserFolder::documents).has_value());

    // An absolute XDG_CONFIG_HOME holds the file instead.
    fs::create_directories(tmp.path() / "conf");
    write_file(tmp.path() / "conf" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
    EnvGuard::put("XDG_CONFIG_HOME", (tmp.path() / "conf").string());
    EXPECT_EQ(files::user_folder(UserFolder::documents), fs::path("/srv/docs"));
    // The user-dirs file in the new config home has no download entry, so the result falls back to
    // the existing ~/Downloads.
    EXPECT_EQ(files::downloads_dir(), home / "Downloads");
}

TEST(Env, InvalidUtf8CountsAsUnset) {
    EnvGuard guard{"QUILLOMAR_TEST_ENV_VALUE"};
    const char* name = "QUILLOMAR_TEST_ENV_VALUE";
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> text;
    };
    // get returns nullopt for values that are not valid UTF-8, while get_raw still returns their
    // bytes. An empty value stays an empty string, not nullopt.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"local", "local"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         std::nullopt},
        {"\xED\xA0\x80", std::nullopt},  // a surrogate
    };
    for (const auto& c : cases) {
        EnvGuard::put(name, c.value);
        EXPECT_EQ(env::get(name), c.text);
        EXPECT_EQ(env::get_raw(name), c.value);
    }
    // An empty name and a name containing '=' both read as unset.
    EXPECT_EQ(env::get(""), std::nullopt);
    EXPECT_EQ(env::get("A=B"), std::nullopt);
}
