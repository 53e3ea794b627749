// The pure parts of the command and fetch tools: the bubblewrap command line, the output cap,
// the text limit, the HTML reduction and the local-address rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_tools/agent_tools.hpp"
#include "agent_tools/fetch_url.hpp"
#include "agent_tools/net_guard.hpp"
#include "agent_tools/run_command.hpp"
#include "agent_tools/sandbox.hpp"
#include "core/utf8.hpp"

using namespace quillomar;
using namespace quillomar::agent_tools;

namespace {

// Index of the first `flag` followed by `a` (and `b`), or npos.
std::size_t find_option(const std::vector<std::string>& args, const std::string& flag, const std::string& a,
                        const std::string& b = "") {
    // The loop stops one short of the end, because a match needs at least the flag and its first
    // value; b is compared only when it is non-empty and a third element exists.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag && args[i + 1] == a && (b.empty() || (i + 2 < args.size() && args[i + 2] == b))) return i;
    return std::string::npos;
}

}  // namespace

// Later mounts cover earlier ones at the same or inner paths, so the test checks positions as well
// as presence.
TEST(BwrapArguments, LayOutTheSandboxInOrder) {
    SandboxPlan plan;
    plan.status_helper = "/opt/q/quillomar-sandbox-status";
    plan.command = "ls -la \"$HOME\"; echo 'x'";
    // The quote inside the path checks that paths pass as separate arguments with no shell
    // quoting; the expected values below are byte-for-byte the inputs.
    plan.cwd = "/home/u/Pro\"ject/clips";
    plan.writable = {"/home/u/Pro\"ject", "/tmp/other"};
    plan.hidden = {"/run/user/1000"};
    const auto a = bwrap_arguments(plan);

    EXPECT_EQ(a.front(), "/usr/bin/bwrap");
    // Each flag only has to appear somewhere in the list; its position is not checked.
    for (const char* flag : {"--die-with-parent", "--new-session", "--unshare-pid"})
        EXPECT_NE(std::find(a.begin(), a.end(), flag), a.end()) << flag;
    EXPECT_NE(find_option(a, "--cap-drop", "ALL"), std::string::npos);
    EXPECT_EQ(std::find(a.begin(), a.end(), "--unshare-net"), a.end());  // the network stays as it is

    // Each find_option result is an index into a, so the EXPECT_LT comparisons below compare mount
    // order.
    const auto root = find_option(a, "--ro-bind", "/", "/");
    const auto tmp = find_option(a, "--tmpfs", "/tmp");
    const auto project = find_option(a, "--bind", "/home/u/Pro\"ject", "/home/u/Pro\"ject");
    const auto other = find_option(a, "--bind", "/tmp/other", "/tmp/other");
    const auto runtime = find_option(a, "--tmpfs", "/run/user/1000");
    ASSERT_NE(root, std::string::npos);
    ASSERT_NE(project, std::string::npos);
    ASSERT_NE(runtime, std::string::npos);
    // Read-only system first, scratch and project folders over it, desktop sockets hidden last.
    EXPECT_LT(root, tmp);
    EXPECT_LT(tmp, other);  // a project under /tmp stays visible
    // Hidden paths are covered by a tmpfs after the project binds, so a hidden path inside a bound
    // folder still ends up hidden.
    EXPECT_LT(project, runtime);
    EXPECT_NE(find_option(a, "--dev", "/dev"), std::string::npos);
    EXPECT_NE(find_option(a, "--chdir", "/home/u/Pro\"ject/clips"), std::string::npos);
    EXPECT_NE(find_option(a, "--seccomp", "4"), std::string::npos);

    // The command goes through the status helper (with the limits) to the shell, untouched, as
    // one argument.
    const std::vector<std::string> tail(a.end() - 12, a.end());
    // The last twelve entries run from the separator, through the status helper and its arguments,
    // to the shell with -c and the command as one unmodified string; the -f value is 32 shifted
    // left by 30, i.e. 34359738368.
    EXPECT_EQ(tail,
              (std::vector<std::string>{
                  "--", "/opt/q/quillomar-sandbox-status", "3", "-m", std::to_string(plan.limits.memory), "-t", "1024",
                  "-f", std::to_string(std::uint64_t{32} << 30), "/bin/zsh", "-c", "ls -la \"$HOME\"; echo 'x'"}));
    // Every private tmpfs is bounded.
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Every tmpfs mount is checked to have a --size pair two places before it.
        if (a[i] == "--tmpfs") {
            EXPECT_EQ(a[i - 2], "--size") << a[i + 1];
        }
    }
}

// Only readable is set, so no --bind appears at all and the project is bound back onto itself with
// --ro-bind.
TEST(BwrapArguments, ReadOnlyProjectIsBoundBackReadOnly) {
    SandboxPlan plan;
    plan.status_helper = "/h";
    plan.cwd = "/tmp/p";
    plan.readable = {"/tmp/p"};
    const auto a = bwrap_arguments(plan);
    EXPECT_EQ(std::count(a.begin(), a.end(), "--bind"), 0);
    EXPECT_NE(find_option(a, "--ro-bind", "/tmp/p", "/tmp/p"), std::string::npos);
}

// A non-empty program whose length is a whole number of filter entries.
TEST(SandboxFilter, IsAWholeSocketFilterProgram) {
    const std::string program = sandbox_filter();
    EXPECT_FALSE(program.empty());
    EXPECT_EQ(program.size() % 8, 0u);  // sizeof(struct sock_filter)
}

// The limit counts characters, not bytes: 40001 four-byte characters (160004 bytes) shrink to
// 40000 of them plus the marker. An invalid byte becomes one replacement character, even well
// under the limit.
TEST(Cap, KeepsFortyThousandCharactersAndMarksTheRest) {
    EXPECT_EQ(cap(std::string(40000, 'a')), std::string(40000, 'a'));
    EXPECT_EQ(cap(std::string(40001, 'a')), std::string(40000, 'a') + "\n\u2026 (trimmed)");
    std::string wide;
    for (int i = 0; i < 40001; ++i) wide += "\U0001F600";
    std::string kept;
    for (int i = 0; i < 40000; ++i) kept += "\U0001F600";
    EXPECT_EQ(cap(wide), kept + "\n\u2026 (trimmed)");
    EXPECT_EQ(cap("a\xff"
                  "b"),
              "a\uFFFD"
              "b");
}

// The runner keeps only the first kCapKeepBytes of a stream: cap must not tell the difference.
TEST(Cap, ThePrefixTheRunnerKeepsGivesTheSameAnswer) {
    const std::vector<std::string> units = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xff", "\xE2\x82"};
    for (const auto& unit : units) {
        // Whole runs past the kept length by 0, 1, 3 or 1000 bytes, so the cut at kCapKeepBytes
        // can fall inside a multi-byte unit.
        for (std::size_t extra : {0u, 1u, 3u, 1000u}) {
            std::string whole;
            while (whole.size() < kCapKeepBytes + extra) whole += unit;
            const std::string prefix = whole.substr(0, std::min(whole.size(), kCapKeepBytes));
            EXPECT_EQ(cap(prefix), cap(whole)) << "unit of " << unit.size() << " bytes, extra " << extra;
        }
    }
}

// Up to 40000 characters give only "text"; beyond that, "total_chars" and "truncated" are added.
// The count is in characters, so 40001 two-byte characters keep 40000 of them (80000 bytes).
TEST(Truncate, CutsByCharactersBeyondFortyThousand) {
    EXPECT_EQ(agent_tools::truncate(std::string(40000, 'x')), (Json{{"text", std::string(40000, 'x')}}));
    std::string text;
    for (int i = 0; i < 40001; ++i) text += "\u00e9";
    std::string kept;
    for (int i = 0; i < 40000; ++i) kept += "\u00e9";
    EXPECT_EQ(agent_tools::truncate(text), (Json{{"text", kept}, {"total_chars", 40001}, {"truncated", true}}));
}

// A lone "<" opens a tag that runs to the next ">", so "x < y and y > z" loses " y and y " and
// keeps "x z". An unclosed "<" drops the rest, an unclosed script keeps its text, and entities
// outside the handled set, such as &copy;, stay as written.
TEST(HtmlToText, FollowsTheTagAndEntityRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>Hello&nbsp;<b>World</b></p>", "Hello World"},
        {"<script>var a = '<p>';</script>Hi", "Hi"},
        {"<STYLE>p { color: red }</STYLE>Shown", "Shown"},
        {"<noscript>enable js</noscript>ok", "ok"},
        {"x < y and y > z", "x z"},
        {"a < b", "a"},
        {"&amp;lt;", "<"},
        {"&quot;q&quot; &#39;s&#39; &gt; &copy;", "\"q\" 's' > &copy;"},
        {"<scripts>kept</scripts>gone", "gone"},
        {"<script>never closed", "never closed"},
        {"  line\n\tbreaks\u3000and\u00a0spaces  ", "line breaks and spaces"},
        {"", ""},
    };
    for (const auto& [html, want] : cases) EXPECT_EQ(html_to_text(html), want) << html;
}

// Removes Unicode white space such as U+3000, U+00A0 and U+2028 from both ends; a string made only
// of an invalid byte comes back unchanged.
TEST(TrimSpace, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(utf8::trim_white_space("\u3000\t ls -l \u00a0\n"), "ls -l");
    EXPECT_EQ(utf8::trim_white_space(" \u2028 "), "");
    EXPECT_EQ(utf8::trim_white_space("\xff"), "\xff");
}

// Private names include localhost and .local, .internal or .localhost names, single labels, with
// or without a trailing dot, and the empty host. Numeric IPv4 forms are judged by their value:
// 2130706433 is 127×2^24+1 and 0x7f.1 is also 127.0.0.1. IPv6 forms that embed IPv4 (mapped,
// compatible, 64:ff9b::/96, 6to4) are judged by the embedded address.
TEST(IsPrivateHost, JudgesNamesAndEveryAddressForm) {
    const std::vector<std::string> local = {"localhost",
                                            "LOCALHOST",
                                            "localhost.",
                                            "printer.local",
                                            "printer.local.",
                                            "app.localhost",
                                            "db.internal",
                                            "nas",
                                            "nas.",
                                            "",
                                            "127.0.0.1",
                                            "127.255.255.254",
                                            "0x7f.1",
                                            "2130706433",
                                            "0177.0.0.1",
                                            "127.1",
                                            "0.0.0.0",
                                            "0",
                                            "10.0.0.1",
                                            "172.16.0.1",
                                            "172.31.255.255",
                                            "192.168.1.20",
                                            "169.254.169.254",
                                            "100.64.0.1",
                                            "100.127.255.255",
                                            "[::1]",
                                            "::1",
                                            "[::]",
                                            "[fc00::1]",
                                            "[fd12::1]",
                                            "[fe80::1]",
                                            "[febf::1]",
                                            "[fec0::1]",
                                            "[::ffff:127.0.0.1]",
                                            "[::ffff:7f00:1]",
                                            "[::ffff:192.168.0.1]",
                                            "[::127.0.0.1]",
                                            "[::ffff:0:10.0.0.1]",
                                            "[64:ff9b::7f00:1]",
                                            "[64:ff9b::10.1.1.1]",
                                            "[64:ff9b:1::1]",
                                            "[2002:c0a8:101::1]",
                                            "[2002:7f00:1::]"};
    // These sit just outside the private ranges (172.15 and 172.32 around 172.16/12, 100.128 past
    // 100.64/10). Dotted names that merely contain "local" or "localhost" as a label are public.
    const std::vector<std::string> public_hosts = {
        "example.org",       "11.0.0.1",          "172.32.0.1",           "172.15.255.255",   "100.128.0.1",
        "8.8.8.8",           "192.169.0.1",       "[2606:4700::1111]",    "[::ffff:8.8.8.8]", "[64:ff9b::8.8.8.8]",
        "[2002:808:808::1]", "local.example.com", "localhost.example.com"};
    for (const auto& h : local) EXPECT_TRUE(is_private_host(h)) << h;
    for (const auto& h : public_hosts) EXPECT_FALSE(is_private_host(h)) << h;
}

// Only literal addresses are judged here: text that does not parse and the empty string are not
// private, unlike the empty host above.
TEST(IsPrivateAddress, JudgesResolvedAddresses) {
    for (const char* a : {"127.0.0.1", "10.9.8.7", "::1", "fe80::1", "::ffff:192.168.1.1", "64:ff9b::a00:1", "fd00::5"})
        EXPECT_TRUE(is_private_address(a)) << a;
    for (const char* a : {"93.184.216.34", "2606:4700::1111", "::ffff:1.1.1.1", "not an address", ""})
        EXPECT_FALSE(is_private_address(a)) << a;
}
