/*
 * Tests the probe reporting path. report_text takes the first d query value from a probe URL, and
 * one_line escapes control characters so a report stays on one line. report_probe prints a tagged
 * line to stdout and appends the untagged line to the file named by QUILLOMAR_PROBE_OUT. Recording
 * happens only while QUILLOMAR_PROBE is set, even to an empty value, and the fixture unsets both
 * variables after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/env.hpp"
#include "navigation/probe.hpp"
#include "support/temp_dir.hpp"

namespace quillomar::probe {
namespace {

TEST(ProbeReport, TheFirstDPairIsTheReport) {
    struct Case {
        const char* url;
        std::optional<std::string> report;
    };
    // Only a key spelled exactly d counts, and the first one wins. A bare d or d= gives an empty
    // report, and no d gives nullopt. An invalid percent-decoded byte is replaced rather than kept
    // raw.
    const Case cases[] = {
        {"quillomar-probe://report?d=%7B%22a%22%3A1%7D", "{\"a\":1}"},
        // "+" in the query is a blank; the script sends a real plus as %2B.
        {"quillomar-probe://report?d=a+b%2Bc%26d", "a b+c&d"},
        {"quillomar-probe://report?x=1&d=first&d=second", "first"},
        {"quillomar-probe://report?d=", ""},
        {"quillomar-probe://report?d", ""},
        {"quillomar-probe://report?D=1&dd=2", std::nullopt},
        {"quillomar-probe://report", std::nullopt},
        {"quillomar-probe://report?", std::nullopt},
        {"quillomar-probe://report?d=%FF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(report_text(*url), c.report);
    }
}

TEST(ProbeReport, ControlCharactersCannotStartALine) {
    EXPECT_EQ(one_line("{\"a\":\"x\"}"), "{\"a\":\"x\"}");
    EXPECT_EQ(one_line("a\nb\r\tc\x7f"), "a\\u000ab\\u000d\\u0009c\\u007f");
    EXPECT_EQ(one_line("日本"), "日本");
}

class ProbeRecording : public ::testing::Test {
protected:
    void TearDown() override {
        env::unset("QUILLOMAR_PROBE");
        env::unset("QUILLOMAR_PROBE_OUT");
    }
    // Captures everything report_probe writes to stdout for one URL, which must parse.
    std::string record(const std::string& url) {
        ::testing::internal::CaptureStdout();
        report_probe(*Url::parse(url));
        return ::testing::internal::GetCapturedStdout();
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    test::TempDir dir;
};

TEST_F(ProbeRecording, PrintsAndAppendsWholeLines) {
    env::set("QUILLOMAR_PROBE", "");
    const auto file = dir.path() / "probe.log";
    env::set("QUILLOMAR_PROBE_OUT", file.string());
    // A fixed umask keeps the new file's mode predictable for the 0644 check below; the old mask
    // is restored after the writes.
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(record("quillomar-probe://report?d=%7B%22k%22%3A%22a%2Bb%26c%22%7D"), "[m0-probe] {\"k\":\"a+b&c\"}\n");
    // The encoded newline before a fake tag is escaped, so the fake tag cannot start a line of its
    // own.
    EXPECT_EQ(record("quillomar-probe://report?d=two%0A%5Bm0-probe%5D%20fake"),
              "[m0-probe] two\\u000a[m0-probe] fake\n");
    // Without a d value nothing is printed and nothing is appended.
    EXPECT_EQ(record("quillomar-probe://report?nothing=1"), "");
    ::umask(old_mask);
    // The file holds the same lines without the tag.
    EXPECT_EQ(read(file), "{\"k\":\"a+b&c\"}\ntwo\\u000a[m0-probe] fake\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ProbeRecording, AMissingFolderOnlySkipsTheFile) {
    env::set("QUILLOMAR_PROBE", "1");
    const auto file = dir.path() / "missing" / "probe.log";
    env::set("QUILLOMAR_PROBE_OUT", file.string());
    // stdout still gets the line when the file's folder is missing, and no folder is created.
    EXPECT_EQ(record("quillomar-probe://report?d=x"), "[m0-probe] x\n");
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ProbeRecording, NothingWhileTheProbeIsOff) {
    const auto file = dir.path() / "probe.log";
    env::set("QUILLOMAR_PROBE_OUT", file.string());
    EXPECT_EQ(record("quillomar-probe://report?d=x"), "");
    EXPECT_FALSE(std::filesystem::exists(file));
    // enabled depends only on whether QUILLOMAR_PROBE is set, not on its value.
    EXPECT_FALSE(enabled());
    env::set("QUILLOMAR_PROBE", "");
    EXPECT_TRUE(enabled());
}

}  // namespace
}  // namespace quillomar::probe
