/*
 * Integration tests for the agent tool bridge. A fake HTTPS service plays the agent: it lists
 * pending tool calls on GET local-calls and takes answers by POST. The tool code fetches that
 * list, runs each tool against a temporary project folder, and posts the answer, either from the
 * app's poll loop or from direct at::poll calls. The Agent fixture owns the service and the
 * folder, access and device state that the tool code reads through at::Deps, and its mutex guards
 * the device and pending list that handler threads touch. Reader builds on it to call at::read
 * directly under a timeout.
 */
#include <malloc.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "agent_tools/agent_tools.hpp"
#include "core/encoding.hpp"
#include "core/process.hpp"
#include "support/bare_context.hpp"
#include "support/fake_service.hpp"
#include "support/swap_race.hpp"
#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"

using namespace quillomar;
using namespace quillomar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace at = quillomar::agent_tools;

namespace {

// Builds one entry of the call list as the service sends it. The session is always "s1" so it
// matches the agent:s1 target set up in Agent, and the run id becomes the last segment of the
// answer's address.
Json call(const std::string& id, const std::string& tool, Json arguments, const std::string& run = "run-1") {
    return Json{{"runId", run}, {"sessionId", "s1"}, {"toolCallId", id}, {"tool", tool}, {"arguments", arguments}};
}

// A fixed answer with a JSON content type and a compact body, with no stream and no announced
// length.
FakeResponse json_answer(const Json& body, int status = 200) {
    return FakeResponse{status, {{"Content-Type", "application/json"}}, dump_compact(body), nullptr, std::nullopt};
}

using test::eventually;

// The service playing the agent over HTTPS (part uploads need https addresses): it lists the
// pending calls and takes answers, a call leaving the list once its answer was taken. The
// session "s1" has one project folder, "Shots".
struct Agent {
    // Declared first, so it is destroyed after every other member.
    std::unique_ptr<FakeService> svc = FakeService::https();
    TempDir tmp;
    // The bound folder, seen by the tools as "Shots". Calls may name paths with or without that
    // name, with or without a leading slash: "Shots/many", "notes.md" and "/Shots/paper.pdf" all
    // resolve here.
    fs::path root = tmp.path() / "Shots";
    folders::Folders folders;
    folder_access::FolderAccess access;
    localfiles::LocalFiles local;

    std::mutex mu;
    // The third field is the token sent as x-device-token. An empty optional means signed out,
    // which both keeps polls silent and drops answers that are due.
    std::optional<service::Device> device = service::Device{"dev-1", "user-1", "qmd_secret"};
    std::vector<Json> pending;
    std::deque<int> answer_statuses;  // for the next answers; 200 once empty

    // Hands the tool code the folder state and two lookups: the device, read under mu because
    // tests swap it from other threads, and the fake service's base address. The last two fields
    // are left empty here.
    at::Deps services{folders,
                      access,
                      local,
                      [this] {
                          std::lock_guard lock(mu);
                          return device;
                      },
                      [this] { return svc->base_url(); },
                      {},
                      nullptr};
    at::AgentTools tools;                   // after the service: its client must go first
    std::optional<test::BareContext> loop;  // after the records: stops first

    // Opens every gate the poll checks. It trusts the fake CA, binds "b1" to root under the name
    // "Shots", points the agent:s1 target at it, and marks folder access settled.
    Agent() {
        http::add_trusted_ca_file(svc->ca_file());
        fs::create_directories(root);
        folders.bindings["b1"] = folders::Binding{root, "Shots", 1};
        folders.targets["agent:s1"] = folders::Target{"b1", true, {}, false};
        access.settled = true;
        svc->on("GET", "/api/rorovad/local-calls", [this](const RecordedRequest&) {
            std::lock_guard lock(mu);
            // The extra "more" field checks that an unknown field beside calls does not make the
            // list unreadable.
            return json_answer(Json{{"calls", pending}, {"more", "ignored"}});
        });
        svc->on("POST", "/api/rorovad/local-calls/*", [this](const RecordedRequest& r) {
            std::lock_guard lock(mu);
            int status = 200;
            if (!answer_statuses.empty()) {
                status = answer_statuses.front();
                answer_statuses.pop_front();
            }
            // A 409 counts as taken, just like a success, so the call leaves the list. Any other
            // status leaves it pending, and the next poll lists it again. With answer_statuses
            // {500}, the first answer gets 500 and the call stays; the second gets 200 and removes
            // it.
            if ((status >= 200 && status < 300) || status == 409) {
                auto id = Json::parse(r.body)["toolCallId"];
                std::erase_if(pending, [&](const Json& c) { return c["toolCallId"] == id; });
            }
            return FakeResponse{status, {}, "", nullptr, std::nullopt};
        });
    }
    // The loop is stopped first so no poll starts new calls. Then every call in flight must end
    // within 30s, and the trusted CA list is cleared so the next test starts with none.
    ~Agent() {
        stop();
        EXPECT_TRUE(at::wait_idle(tools, 30s));
        http::clear_trusted_ca_files();
    }

    // The poll loop as the app runs it, in a context of its own.
    void start() {
        // A fresh context on each start: emplace destroys any earlier one before building the new
        // one.
        loop.emplace();
        at::add_loop(loop->ctx, tools, services);
        ASSERT_TRUE(loop->ctx.start());
    }
    void stop() {
        if (loop) loop->ctx.stop();
    }

    // Creates missing parent folders; an empty string gives an empty file.
    void file(const std::string& rel, const std::string& bytes) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
    void list(std::vector<Json> calls) {
        std::lock_guard lock(mu);
        pending = std::move(calls);
    }
    void set_device(std::optional<service::Device> d) {
        std::lock_guard lock(mu);
        device = std::move(d);
    }
    // Returns copies filtered by method and path prefix, so later requests do not change the
    // result.
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path_prefix) const {
        std::vector<RecordedRequest> out;
        for (auto& r : svc->requests())
            if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(r);
        return out;
    }
    // Every answer is a POST to /api/rorovad/local-calls/ followed by the run id.
    std::vector<RecordedRequest> answers() const { return requests("POST", "/api/rorovad/local-calls/"); }
};

}  // namespace

// One list of six calls to different tools, each answer compared byte for byte, plus the upload's
// resolve, part and complete requests.
TEST(AgentPoll, ScriptedCallsGetTheirExactAnswers) {
    Agent a;
    // 600 empty files, more than a listing keeps. The expected answer has f000 to f499 (500
    // entries) and truncated set to true.
    for (int i = 0; i < 600; ++i) a.file(fmt::format("many/f{:03}.txt", i), "");
    std::string accents;
    // 40,001 two-byte characters. The answer keeps 40,000 whole characters (80,000 bytes) and
    // reports total_chars 40001, so the cut counts characters, not bytes.
    for (int i = 0; i < 40'001; ++i) accents += "é";
    a.file("notes.md", accents);
    a.file("paper.pdf", "%PDF-1.4 tiny");
    a.file("letter.md", "Hello *world*\n\nSecond paragraph.\n");
    // Needs pandoc installed. It turns letter.md into a real .docx, which read_project_file
    // converts back to plain text without the emphasis marks.
    ASSERT_EQ(
        proc::run_process({"pandoc", (a.root / "letter.md").string(), "-o", (a.root / "letter.docx").string()}, 60s),
        Result<int>(0));
    // Ten bytes with a part size of 4 give parts 1 to 3: "0123", "4567" and "89".
    a.file("still.png", "0123456789");

    const std::string part_base = a.svc->url("/part/");
    // The part entry without a url is skipped, and the later entry for part 3 supplies its
    // address.
    a.svc->on("POST", "/api/local-files/resolve",
              json_answer(Json{{"key", "k-1"},
                               {"uploadId", "up-1"},
                               {"partSize", 4},
                               {"parts", Json::array({Json{{"partNumber", 1}, {"url", part_base + "1"}},
                                                      Json{{"partNumber", 2}, {"url", part_base + "2"}},
                                                      Json{{"partNumber", 3}},  // no address: skipped
                                                      Json{{"partNumber", 3}, {"url", part_base + "3"}}})}}));
    a.svc->on("PUT", "/part/*", FakeResponse{200, {}, "", nullptr, std::nullopt});
    a.svc->on("POST", "/api/local-files/complete", json_answer(Json{{"url", "https://cdn.invalid/still.png"}}));

    // c6 has run id "../x". Its slash is escaped in the answer's address (see the target check
    // below), so the run id stays a single path segment.
    a.list({call("c1", "list_project_files", {{"path", "Shots/many"}}),
            call("c2", "read_project_file", {{"path", "notes.md"}}),
            call("c3", "read_project_file", {{"path", "/Shots/paper.pdf"}}),
            call("c4", "read_project_file", {{"path", "letter.docx"}}),
            call("c5", "read_project_file", {{"path", "still.png"}}),
            call("c6", "run_command", {{"command", "ls"}}, "../x")});
    a.start();
    ASSERT_TRUE(eventually([&] { return a.answers().size() >= 6; }, 30s));

    // The first 500 entries in file order. Keys are compact and in alphabetical order, as in every
    // expected body here.
    std::string listing;
    for (int i = 0; i < 500; ++i)
        listing +=
            fmt::format("{}{{\"kind\":\"document\",\"path\":\"Shots/many/f{:03}.txt\",\"size\":0}}", i ? "," : "", i);
    std::string kept;
    for (int i = 0; i < 40'000; ++i) kept += "é";
    // c3 comes back as base64 under "pdf", with the path as it was given. c5 is uploaded, and its
    // answer carries the key from resolve and the url from complete.
    const std::map<std::string, std::string> expected = {
        {"c1", fmt::format(R"({{"output":{{"entries":[{}],"truncated":true}},"toolCallId":"c1"}})", listing)},
        {"c2",
         fmt::format(
             R"({{"output":{{"path":"notes.md","text":"{}","total_chars":40001,"truncated":true}},"toolCallId":"c2"}})",
             kept)},
        {"c3", fmt::format(R"({{"pdf":{{"base64":"{}","path":"/Shots/paper.pdf"}},"toolCallId":"c3"}})",
                           encoding::base64_encode("%PDF-1.4 tiny"))},
        {"c4", R"({"output":{"path":"letter.docx","text":"Hello world\n\nSecond paragraph.\n"},"toolCallId":"c4"})"},
        {"c5",
         R"({"media":{"fileName":"still.png","key":"k-1","mimeType":"image/png","size":10,"type":"image","url":"https://cdn.invalid/still.png"},"toolCallId":"c5"})"},
        // Nobody to ask in this setup: the command is refused before anything runs.
        {"c6", R"({"error":"The user declined to run this command.","toolCallId":"c6"})"},
    };
    std::map<std::string, std::string> got;
    for (const auto& r : a.answers()) {
        got[Json::parse(r.body)["toolCallId"].get<std::string>()] = r.body;
        // Each answer carries the device token and a JSON content type. target is the raw request
        // target, so it still holds the escaped run id.
        EXPECT_EQ(r.header("x-device-token"), "qmd_secret");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.target, r.body.find("\"c6\"") != std::string::npos ? "/api/rorovad/local-calls/..%2Fx"
                                                                       : "/api/rorovad/local-calls/run-1");
    }
    for (const auto& [id, body] : expected) EXPECT_EQ(got[id], body) << id;

    // The body says image/png, yet the bytes are no image, so the type can only come from the file
    // name.
    auto resolve = a.requests("POST", "/api/local-files/resolve");
    ASSERT_EQ(resolve.size(), 1u);
    EXPECT_EQ(resolve[0].body,
              fmt::format(R"({{"mimeType":"image/png","sha256":"{}","size":10}})", encoding::sha256_hex("0123456789")));
    auto complete = a.requests("POST", "/api/local-files/complete");
    ASSERT_EQ(complete.size(), 1u);
    // complete repeats the key and uploadId from the resolve answer, along with the size.
    EXPECT_EQ(complete[0].body, R"({"key":"k-1","size":10,"uploadId":"up-1"})");
    std::map<std::string, std::string> parts;
    for (const auto& r : a.requests("PUT", "/part/")) parts[r.path] = r.body;
    EXPECT_EQ(parts, (std::map<std::string, std::string>{{"/part/1", "0123"}, {"/part/2", "4567"}, {"/part/3", "89"}}));
    // List requests carry the token but no content type, since they have no body.
    for (const auto& r : a.requests("GET", "/api/rorovad/local-calls")) {
        EXPECT_EQ(r.header("x-device-token"), "qmd_secret");
        EXPECT_FALSE(r.header("content-type"));
    }
}

// Each case closes one gate on a fresh Agent. A direct poll must then succeed yet send nothing.
// The gate is opened after the loop has started, and a request must follow.
TEST(AgentPoll, SendsNothingUntilEveryGateIsOpen) {
    struct Case {
        const char* name;
        std::function<void(Agent&)> close, open;
    };
    const Case cases[] = {
        {"folder access unsettled", [](Agent& a) { a.access.settled = false; },
         [](Agent& a) { a.access.settled = true; }},
        {"only a project target",
         [](Agent& a) {
             a.folders.targets.clear();
             // A target keyed by a project rather than agent:s1 does not open the gate for the
             // session.
             a.folders.targets["project-1"] = folders::Target{"b1", true, {}, false};
         },
         [](Agent& a) {
             // The loop is already running and reading targets here, so the change is made under
             // the folders' lock.
             std::lock_guard lock(a.folders.targets_mu);
             a.folders.targets["agent:s1"] = folders::Target{"b1", true, {}, false};
         }},
        {"no device", [](Agent& a) { a.set_device(std::nullopt); },
         [](Agent& a) {
             a.set_device(service::Device{"dev-1", "user-1", "qmd_secret"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent a;
        c.close(a);
        // The poll itself keeps the gate: with it closed, a poll sends nothing.
        http::Client client;
        // A closed gate is not an error: poll reports success.
        EXPECT_TRUE(at::poll(a.tools, a.services, client));
        EXPECT_TRUE(a.svc->requests().empty());
        a.start();
        c.open(a);
        EXPECT_TRUE(a.svc->wait_for_requests(1, 5s));  // the loop kept going
    }
}

// Each body must fail the poll with its cause quoted, and no call may start.
TEST(AgentPoll, AnUnreadableCallListStartsNoCall) {
    const Json complete = call("c1", "list_project_files", Json::object());
    struct Case {
        std::string body, cause;
    };
    const Case cases[] = {
        {"{}", "missing field `calls`"},
        {dump_compact(Json{
             {"calls", {complete, Json{{"runId", "r"}, {"sessionId", "s1"}, {"tool", "x"}, {"arguments", nullptr}}}}}),
         "missing field `toolCallId`"},
        {R"({"calls":[{"runId":"r1","runId":"r2","sessionId":"s1","toolCallId":"c9","tool":"list_project_files","arguments":{}}]})",
         "duplicate field `runId`"},
    };
    Agent a;
    http::Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case replaces the list handler; the same client is reused across cases.
        a.svc->on("GET", "/api/rorovad/local-calls", FakeResponse{200, {}, c.body, nullptr, std::nullopt});
        auto r = at::poll(a.tools, a.services, client);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "bad local-calls: " + c.cause);
        EXPECT_EQ(at::in_flight_count(a.tools), 0u);
    }
    // Nothing started, so the tools are idle at once and no answer was posted.
    EXPECT_TRUE(at::wait_idle(a.tools, 5s));
    EXPECT_TRUE(a.answers().empty());
}

// The resident memory this process holds, from its own statistics. Free memory the allocator
// keeps for later is handed back first: after other tests have freed large blocks, glibc serves
// big requests from its arenas and keeps them resident once freed, which is no leak.
std::int64_t resident_bytes() {
    ::malloc_trim(0);
    // VmRSS is given in kB. stoll skips the leading spaces and stops at " kB". The result is -1
    // when the line is absent.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Each search restarts one past the last match, so overlapping matches count too.
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A 50 MB answer on every poll, announced or streamed without a length: none is read past the
// cap, memory comes back to where it was, and the flood is logged once until an answer fits.
TEST(AgentPoll, AFloodedCallListIsCutAtTheCapAndLoggedOnce) {
    // Each flood writes 64 KiB pieces until 50 MiB are sent (800 pieces) or the write callback
    // returns false.
    Agent a;
    const std::string piece(64 * 1024, ' ');
    auto flood = [&piece](bool announced) {
        FakeResponse r;
        r.stream = [&piece](const std::function<bool(std::string_view)>& write) {
            for (std::size_t sent = 0; sent < (std::size_t{50} << 20) && write(piece); sent += piece.size()) {
            }
        };
        // An announced flood sends its full length up front; otherwise the body streams with no
        // length.
        if (announced) r.stream_length = std::uint64_t{50} << 20;
        return r;
    };
    http::Client client;
    const std::int64_t before = resident_bytes();
    testing::internal::CaptureStderr();
    // Five floods in a row, two announced and three not, form one episode and give one log line.
    for (bool announced : {true, false, false, true, false}) {
        a.svc->on("GET", "/api/rorovad/local-calls", flood(announced));
        EXPECT_TRUE(at::poll(a.tools, a.services, client));
    }
    // Measured after trimming, like before, so only memory still held counts.
    const std::int64_t after = resident_bytes();
    // An answer that fits ends the episode; the next flood is logged again.
    a.list({call("c1", "list_project_files", Json::object())});
    a.svc->on("GET", "/api/rorovad/local-calls", [&a](const RecordedRequest&) {
        std::lock_guard lock(a.mu);
        return json_answer(Json{{"calls", a.pending}});
    });
    EXPECT_TRUE(at::poll(a.tools, a.services, client));
    // This flood follows an answer that fit, so it starts a second episode and is logged again.
    a.svc->on("GET", "/api/rorovad/local-calls", flood(false));
    EXPECT_TRUE(at::poll(a.tools, a.services, client));
    const std::string err = testing::internal::GetCapturedStderr();
    // Five 50 MiB answers must add less than 20 MiB of resident memory. There must be exactly two
    // log lines, one per episode.
    EXPECT_LT(after - before, std::int64_t{20} << 20) << before << " -> " << after;
    EXPECT_EQ(count_of(err, "answer too large"), 2u) << err;
    // The list that fit named c1, which ran and was answered once.
    EXPECT_TRUE(eventually([&] { return a.answers().size() == 1; }));
}

// The call is listed twice in one list, and again on later polls while its upload waits in
// resolve. Only one resolve and one answer may happen.
TEST(AgentPoll, ACallListedAgainWhileItRunsRunsOnce) {
    Agent a;
    a.file("clip.mp4", "video");
    std::atomic<bool> release{false};
    a.svc->on("POST", "/api/local-files/resolve", [&](const RecordedRequest&) {
        // Blocks for up to 20s until release, keeping the call in flight. The result of eventually
        // is not checked.
        eventually([&] { return release.load(); }, 20s);
        return json_answer(Json{{"url", "https://cdn.invalid/clip.mp4"}});
    });
    const Json c1 = call("c1", "upload_project_file", {{"path", "clip.mp4"}});
    a.list({c1, c1});
    a.start();
    ASSERT_TRUE(eventually([&] { return a.requests("POST", "/api/local-files/resolve").size() == 1; }));
    // Two more polls list the call while its upload waits; it is counted as one call in flight.
    ASSERT_TRUE(eventually([&] { return a.requests("GET", "/api/rorovad/local-calls").size() >= 3; }));
    EXPECT_EQ(at::in_flight_count(a.tools), 1u);
    // As the service does once the answer is in, the list drops the call; a call still listed
    // after its answer would rightly run again.
    a.list({});
    // Lets resolve return. The list is emptied first so no later poll can start the call again.
    release = true;
    ASSERT_TRUE(eventually([&] { return a.answers().size() == 1; }));
    ASSERT_TRUE(at::wait_idle(a.tools, 5s));
    EXPECT_EQ(at::in_flight_count(a.tools), 0u);
    EXPECT_EQ(a.requests("POST", "/api/local-files/resolve").size(), 1u);
    EXPECT_EQ(a.answers().size(), 1u);
}

// A poll's list written before a call's answer came in, read by the client after the answer
// was delivered and the call had ended: the list is stale, the call does not run again.
TEST(AgentPoll, AListWrittenBeforeTheAnswerDoesNotRunTheCallAgain) {
    Agent a;
    a.file("clip.mp4", "video");
    std::atomic<bool> listed{false};
    a.svc->on("POST", "/api/local-files/resolve", [&](const RecordedRequest&) {
        eventually([&] { return listed.load(); }, 20s);
        return json_answer(Json{{"url", "https://cdn.invalid/clip.mp4"}});
    });
    const Json c1 = call("c1", "upload_project_file", {{"path", "clip.mp4"}});
    a.list({c1});
    std::atomic<int> polls{0};
    // polls counts list requests. On the second one, the list is built first, then resolve is
    // released, and only after c1 is answered and ended does the list go out.
    a.svc->on("GET", "/api/rorovad/local-calls", [&](const RecordedRequest&) {
        const Json calls = Json::array({c1});
        if (++polls == 2) {
            // Written while the call runs; sent once its answer is in and the call has ended.
            listed = true;
            eventually([&] { return a.answers().size() == 1 && at::in_flight_count(a.tools) == 0; }, 20s);
        }
        return json_answer(Json{{"calls", calls}});
    });
    http::Client client;
    // Starts c1, whose resolve waits until the second list has been written.
    ASSERT_TRUE(at::poll(a.tools, a.services, client));
    ASSERT_TRUE(eventually([&] { return a.requests("POST", "/api/local-files/resolve").size() == 1; }));
    // Returns only after c1's answer is in. Its list still names c1, but it was written earlier
    // and must not restart the call.
    ASSERT_TRUE(at::poll(a.tools, a.services, client));
    ASSERT_TRUE(at::wait_idle(a.tools, 5s));
    EXPECT_EQ(a.requests("POST", "/api/local-files/resolve").size(), 1u);
    EXPECT_EQ(a.answers().size(), 1u);
    // A list written after the answer still naming the call runs it again, as before.
    ASSERT_TRUE(at::poll(a.tools, a.services, client));
    ASSERT_TRUE(eventually([&] { return a.answers().size() == 2; }));
    EXPECT_EQ(a.requests("POST", "/api/local-files/resolve").size(), 2u);
}

// answer_statuses {500} refuses the first answer. The call stays listed and is answered again with
// the same body, while resolve is called only once.
TEST(AgentPoll, AnAnswerRefusedWith500IsPostedAgainWithoutRunningTheToolAgain) {
    Agent a;
    a.file("clip.mp4", "video");
    a.svc->on("POST", "/api/local-files/resolve", json_answer(Json{{"url", "https://cdn.invalid/clip.mp4"}}));
    a.answer_statuses = {500};
    a.list({call("c1", "upload_project_file", {{"path", "clip.mp4"}})});
    testing::internal::CaptureStderr();
    a.start();
    // The loop is stopped and the tools are waited for before the capture ends, so nothing logs
    // afterwards. The assert comes after the capture ends, so a failure does not leave stderr
    // captured.
    const bool reposted = eventually([&] { return a.answers().size() == 2; });
    a.stop();
    at::wait_idle(a.tools, 5s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reposted);
    auto answers = a.answers();
    EXPECT_EQ(answers[0].body, answers[1].body);
    EXPECT_EQ(a.requests("POST", "/api/local-files/resolve").size(), 1u);
    EXPECT_NE(err.find("[agent-tools] could not answer upload_project_file: HTTP 500 Internal Server Error\n"),
              std::string::npos)
        << err;
}

// The device is cleared inside resolve, so the tool ends after sign-out. No answer is posted and
// "signed out" is logged.
TEST(AgentPoll, AnAnswerDueAfterSignOutIsDropped) {
    Agent a;
    a.file("clip.mp4", "video");
    a.svc->on("POST", "/api/local-files/resolve", [&](const RecordedRequest&) {
        a.set_device(std::nullopt);  // forgotten while the tool runs
        return json_answer(Json{{"url", "https://cdn.invalid/clip.mp4"}});
    });
    a.list({call("c1", "upload_project_file", {{"path", "clip.mp4"}})});
    testing::internal::CaptureStderr();
    a.start();
    const bool resolved = eventually([&] { return a.requests("POST", "/api/local-files/resolve").size() == 1; });
    // Waits only if resolve was seen. The capture ends before any assert.
    const bool idle = resolved && at::wait_idle(a.tools, 10s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(idle);
    EXPECT_TRUE(a.answers().empty());
    EXPECT_NE(err.find("[agent-tools] could not answer upload_project_file: signed out\n"), std::string::npos) << err;
}

// A run id that no address can carry: the call is dropped at the first poll with one line,
// and neither run nor logged again however often the service lists it.
TEST(AgentPoll, ACallWhoseAnswerCanNeverBeDeliveredIsDroppedOnce) {
    // Run ids "." and ".." cannot serve as an address segment, even when escaped. c3 uses run-1
    // and is answered normally.
    Agent a;
    a.file("notes.md", "x");
    a.list({call("c1", "list_project_files", Json::object(), "."),
            call("c2", "list_project_files", Json::object(), ".."), call("c3", "list_project_files", Json::object())});
    http::Client client;
    testing::internal::CaptureStderr();
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_TRUE(at::poll(a.tools, a.services, client));
        ASSERT_TRUE(at::wait_idle(a.tools, 10s));
        // Lists the two undeliverable calls again before each later poll. After three polls there
        // must still be only one log line for each.
        a.list({call("c1", "list_project_files", Json::object(), "."),
                call("c2", "list_project_files", Json::object(), "..")});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (auto pos = err.find("[agent-tools] "); pos != std::string::npos; pos = err.find("[agent-tools] ", pos + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_NE(err.find("[agent-tools] could not answer list_project_files: invalid run id\n"), std::string::npos)
        << err;
    const auto answers = a.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].path, "/api/rorovad/local-calls/run-1");
}

// ---- reads that must end within their limits ----

namespace {

// Reads /proc/self/status as whitespace-separated tokens. After the key it takes the next number
// (in kB) and skips the rest of the line. The result is -1 if the key is absent.
long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string k;
    long value = -1;
    while (status >> k) {
        if (k == key) {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

struct Reader : Agent {
    http::Client client;
    // One project folder, "Shots", bound as "b1" at root. ctx ties the tools, services and client
    // together for at::read.
    std::vector<at::ProjectFolder> project{{"Shots", "b1", root}};
    at::CallContext ctx{tools, services, client};

    // Runs read on another thread so that a read that blocks fails the test instead of hanging it.
    std::optional<at::ToolAnswer> read_within(const std::string& path, std::chrono::milliseconds within,
                                              std::chrono::milliseconds convert_limit = agent_tools::kConvertLimit) {
        // Captures path and convert_limit by copy, and this by pointer; the Reader must outlive
        // the task.
        auto task = std::async(std::launch::async, [=, this] { return at::read(ctx, project, path, convert_limit); });
        if (task.wait_for(within) != std::future_status::ready) {
            // Unblock a reader stuck on a FIFO before giving up.
            int fd = ::open((root / path).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            // Waits for the task, so it never outlives the Reader whose state it uses.
            task.wait();
            return std::nullopt;
        }
        return task.get();
    }
};

}  // namespace

// Two FIFOs and a bound Unix socket, all with extensions the tools would read. Each must get the
// unreadable-type error within 5s, including the .docx that would otherwise go to a converter.
TEST(AgentRead, OnlyRegularFilesAreReadAndNothingBlocks) {
    Reader r;
    ASSERT_EQ(::mkfifo((r.root / "pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((r.root / "pipe.docx").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (r.root / "sock.md").string();
    // The path plus its terminator must fit sun_path before strcpy; temporary paths can be long.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (const char* name : {"pipe.txt", "pipe.docx", "sock.md"}) {
        SCOPED_TRACE(name);
        auto answer = r.read_within(name, 5s);
        ASSERT_TRUE(answer) << "the read blocked";
        EXPECT_EQ(
            at::answer_body("c", *answer),
            R"({"error":"This file type can't be read. Text, documents, images, videos and audio can.","toolCallId":"c"})");
    }
    ::close(sock);
}

// A 3 GiB sparse file. Its count covers every byte as one character. The text keeps the first
// 40,000 characters, "HEAD" plus 39,996 NULs, and peak resident memory must grow by less than 32
// MiB (32 * 1024 kB).
TEST(AgentRead, AHugeSparseTextIsCountedWithFlatMemory) {
    Reader r;
    constexpr std::uint64_t kSize = 3ull << 30;
    {
        std::ofstream f(r.root / "big.txt", std::ios::binary);
        f << "HEAD";
    }
    fs::resize_file(r.root / "big.txt", kSize);  // sparse: the rest reads as NUL characters
    const long before = status_kib("VmRSS:");
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // restart the peak from the current resident size
    }
    auto answer = r.read_within("big.txt", 120s);
    // VmHWM is the peak since the reset, so it covers the whole read.
    const long peak = status_kib("VmHWM:");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->kind, at::ToolAnswer::Kind::output);
    const Json& out = answer->value;
    EXPECT_EQ(out["total_chars"], kSize);
    EXPECT_EQ(out["truncated"], true);
    EXPECT_EQ(out["text"].get<std::string>(), "HEAD" + std::string(40'000 - 4, '\0'));
    EXPECT_LT(peak - before, 32 * 1024) << "resident memory grew with the file";
}

TEST(AgentRead, AHungConverterIsStoppedWithItsWholeProcessGroup) {
    Reader r;
    TempDir bin;
    const fs::path pid_file = bin.path() / "child.pid";
    {
        std::ofstream script(bin.path() / "pandoc");
        script << "#!/bin/sh\nsleep 300 &\necho $! > '" << pid_file.string() << "'\nwait\n";
    }
    // Read, write and execute for the owner, so the shell can run the script.
    fs::permissions(bin.path() / "pandoc", fs::perms::owner_all);
    r.file("report.docx", "not really a document");
    std::optional<at::ToolAnswer> answer;
    std::chrono::steady_clock::duration took{};
    {
        test::EnvGuard guard;
        // The fake folder comes first on PATH so it shadows any installed pandoc; EnvGuard
        // restores PATH at the end of the scope. An unset PATH is treated as empty.
        guard.set("PATH", bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
        const auto begun = std::chrono::steady_clock::now();
        answer = r.read_within("report.docx", 20s, 1s);
        took = std::chrono::steady_clock::now() - begun;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(at::answer_body("c", *answer), R"({"error":"Could not read that document.","toolCallId":"c"})");
    EXPECT_LT(took, 10s);
    // The converter's own child went with it.
    const pid_t child = std::stoi(slurp(pid_file));
    EXPECT_TRUE(eventually(
        [&] {
            std::string stat = slurp(fmt::format("/proc/{}/stat", child));
            // The child is gone when its stat is empty, or a zombie when the state field after the
            // parenthesised name is Z.
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        5s));
}

// Needs catdoc. The fixture is read even with an upper-case extension, and its accented text comes
// out as UTF-8. Plain bytes named .doc and a .pages file both fail with the document error.
TEST(AgentRead, AnOldWordDocumentIsReadThroughCatdoc) {
    Reader r;
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "tests/fixtures/old-word.doc", r.root / "letter.DOC");
    r.file("not-word.doc", "plain bytes");
    r.file("layout.pages", "PK");
    struct Case {
        std::string path, body;
    };
    const Case cases[] = {
        {"letter.DOC",
         R"({"output":{"path":"letter.DOC","text":"Café Grüße from an old Word file\n"},"toolCallId":"c"})"},
        {"not-word.doc", R"({"error":"Could not read that document.","toolCallId":"c"})"},
        {"layout.pages", R"({"error":"Could not read that document.","toolCallId":"c"})"},
    };
    for (const auto& c : cases) {
        auto answer = r.read_within(c.path, 60s);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(at::answer_body("c", *answer), c.body);
    }
}

// A folder traded for a link to somewhere else while the tools run: neither a listing nor a
// converted document ever shows what lies there.
TEST(AgentRead, ListingAndDocumentsNeverShowWhatASwappedLinkLeadsTo) {
    Reader r;
    TempDir outside;
    // The outside copy keeps the fixture's layout, with one phrase replaced. Any leak then shows
    // up as SECRET in a listing or a converted text.
    const std::string word = slurp(fs::path(QM_SOURCE_DIR) / "tests/fixtures/old-word.doc");
    std::string secret = word;
    const std::string from = "from an old Word file", to = "SECRET outside file!!";
    ASSERT_NE(secret.find(from), std::string::npos);
    // Both phrases are 21 characters, so the replacement keeps every offset in the binary file
    // unchanged.
    secret.replace(secret.find(from), from.size(), to);
    std::ofstream(outside.path() / "letter.doc", std::ios::binary) << secret;
    std::ofstream(outside.path() / "SECRET.txt") << "x";
    r.file("sub/letter.doc", word);
    r.file("sub/inside.txt", "inside");

    SwapRace race(r.root / "sub", r.root / "swap", outside.path());
    int listed = 0, read = 0;
    for (int i = 0; i < 300; ++i) {
        for (const bool recursive : {false, true}) {
            auto listing = at::list(r.project, recursive ? "Shots" : "Shots/sub", recursive);
            // A listing may fail mid-swap. Failing is allowed; showing what lies outside is not.
            if (!listing) continue;
            const std::string text = listing->dump();
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
            // listed and read count the runs that saw the real folder, so the test cannot pass by
            // failing every call.
            listed += text.find("sub/inside.txt") != std::string::npos;
        }
        auto answer = r.read_within("Shots/sub/letter.doc", 60s);
        ASSERT_TRUE(answer);
        const std::string text = answer->value.dump();
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        read += text.find("Word file") != std::string::npos;
    }
    race.stop();
    // At least one swap must have happened, or the race tested nothing.
    EXPECT_GT(race.swaps(), 0);
    EXPECT_GT(listed, 0);
    EXPECT_GT(read, 0);
}
