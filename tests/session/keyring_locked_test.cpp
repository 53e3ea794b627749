// A locked keyring whose unlock never comes: the keyring's unlock prompt goes to a prompter on
// the session bus that takes every call and never answers. The program (its real modules and
// dispatcher in a child process) answers a registration with a plain error and quits at once.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/runtime.hpp"
#include "ipc/context.hpp"
#include "platform/badge.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/secret_store.hpp"
#include "site/site.hpp"
#include "support/platform_stubs.hpp"
#include "service/device.hpp"

using namespace quillomar;
using test::NoBadge;
using test::NoDialogs;
using test::NoOpener;

namespace {

// Owns the system prompter's name and drops every call made to it, so the keyring's unlock
// prompt waits for ever.
[[noreturn]] void silent_prompter(int ready) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) ::_exit(1);
    g_dbus_connection_add_filter(
        bus,
        +[](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) -> GDBusMessage* {
            if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(m);
                return nullptr;
            }
            return m;
        },
        nullptr, nullptr);
    GVariant* owned =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 reply = 0;
    if (owned) g_variant_get(owned, "(u)", &reply);
    if (reply != 1) ::_exit(2);  // not the primary owner
    (void)!::write(ready, "r", 1);
    for (;;) ::pause();
}

struct NoNotices : ipc::Notices {
    void emit(std::string_view, const Json&) override {}
};

// The device module and the dispatcher over the real keyring: registers once and reports the answer, registers
// again and quits (as the program does when its loop ends) when the parent says so.
[[noreturn]] void program(FILE* out, int quit) {
    Records records;
    NoNotices notices;
    NoOpener opener;
    NoDialogs dialogs;
    ipc::Context ctx(records, notices,
                     ipc::Facilities{[&]() -> platform::Opener& { return opener; },
                                     [&]() -> platform::Dialogs& { return dialogs; }});
    ctx.manage<Site>(*Site::load_from(std::nullopt, std::string("https://quillomar.example/")));
    records.provide<platform::SecretStore>(std::make_shared<platform::LibsecretStore>());
    records.provide<platform::Badge>(std::make_shared<NoBadge>());
    service::install(ctx);
    if (!ctx.start()) ::_exit(3);
    const Json registration = {{"deviceId", "d"}, {"userId", "u"}, {"token", "qmd_x"}};
    auto report = [out](std::string line) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    };
    ipc::dispatch(ctx, "register_device", registration,
                  [report](ipc::Answer a) { report(a ? "answer: " + dump_compact(*a) : "error: " + a.error()); });
    char go = 0;
    if (::read(quit, &go, 1) != 1) ::_exit(4);
    ipc::dispatch(ctx, "register_device", registration, [report](ipc::Answer) { report("late answer"); });
    if (::read(quit, &go, 1) != 1) ::_exit(4);
    ctx.stop();
    rt::runtime().shutdown();
    report("quit");
    std::_Exit(0);
}

std::string read_line(FILE* in) {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, in)) return "(closed)";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

TEST(KeyringLocked, RegisteringAnswersPlainlyAndQuittingDoesNotWaitForTheUnlock) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t prompter = ::fork();
    ASSERT_GE(prompter, 0);
    if (prompter == 0) silent_prompter(ready[1]);
    std::shared_ptr<void> end_prompter(nullptr, [prompter](void*) {
        ::kill(prompter, SIGKILL);
        ::waitpid(prompter, nullptr, 0);
    });
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the silent prompter could not take the name";
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                          "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                          "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
              0);

    int answers[2], quit[2];
    ASSERT_EQ(::pipe(answers), 0);
    ASSERT_EQ(::pipe(quit), 0);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        ::close(answers[0]);
        ::close(quit[1]);
        program(::fdopen(answers[1], "w"), quit[0]);
    }
    ::close(answers[1]);
    ::close(quit[0]);
    FILE* in = ::fdopen(answers[0], "r");

    // Behind the start-up read, which waits for the unlock too: both give up in time.
    const std::string first = read_line(in);
    if (first != "error: " + std::string(platform::kKeyringLocked)) ::kill(app, SIGKILL);
    ASSERT_EQ(first, "error: " + std::string(platform::kKeyringLocked));

    // A second registration waits for the unlock again; quitting meanwhile ends at once.
    ASSERT_EQ(::write(quit[1], "g", 1), 1);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(quit[1], "q", 1), 1);
    std::string line = read_line(in);
    if (line == "late answer") line = read_line(in);  // ended by the quit, or dropped unanswered
    EXPECT_EQ(line, "quit");
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Well inside the keyring's own wait, which a quit must not sit out.
    EXPECT_LT(took, platform::LibsecretStore::kWait / 2);
    std::fclose(in);
    ::close(quit[1]);
}
