/*
 * Drives the agent's edit_project_file and save_to_project tools through at::handle against a real
 * temporary project folder, with the user's approval replaced by scripted hooks. Project binds a
 * folder shown as "Shots" to session "s1", wires Folders, FolderAccess and LocalFiles into the
 * tool dependencies, and records every approval card, grant key and message it is asked to show.
 * Its meanwhile hook runs inside the approval callback, so a test can change the disk between the
 * question and the write and then check the answer, the bytes on disk and the directory listing.
 * Asset saves fetch from an HTTPS FakeService whose CA is trusted only inside each test's scope.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "agent_tools/agent_tools.hpp"
#include "approvals/approvals.hpp"
#include "core/url.hpp"
#include "support/fake_service.hpp"
#include "support/swap_race.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using namespace quillomar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace at = quillomar::agent_tools;

namespace {

// A session "s1" with one project folder "Shots", and a user who answers as scripted.
struct Project {
    // tmp must stay the first member: root and outside are built from tmp.path(), and members are
    // initialised in declaration order.
    TempDir tmp;
    fs::path root = tmp.path() / "Shots";
    // A file beside the project folder, never inside root; tests check it still reads "outside" to
    // prove that no write went through a link.
    fs::path outside = tmp.path() / "outside.txt";
    folders::Folders folders;
    folder_access::FolderAccess access;
    localfiles::LocalFiles local;
    // Built from folders, access and local, so those three must be declared above it; the two
    // lambdas answer with no device and an empty string.
    at::Deps services{
        folders, access, local, [] { return std::optional<service::Device>(); }, [] { return std::string(); },
        {},      nullptr};
    // Default-constructed and handed, together with services and client, to every call through a
    // CallContext in run().
    at::AgentTools tools;
    http::Client client;
    // Keys use the same form the tools pass to approve: session, a NUL byte, then "edit:<path>" or
    // "save".
    std::set<std::string> granted;  // the user's "always allow" grants

    // The user.
    std::string answer = "allow";
    // Called by approve after the card, key and message are recorded and before the answer is
    // returned, so it runs after the tool has decided what to ask but before anything is written.
    std::function<void()> meanwhile;  // runs while the user is being asked
    // cards, keys and messages grow together: entry i of each comes from the i-th question. keys
    // holds nullopt when the tool offers no "always allow".
    std::vector<Json> cards;
    std::vector<std::optional<std::string>> keys;
    std::vector<std::string> messages;

    // read_only goes into the Target that links session s1 to the binding; only the read-only test
    // passes true.
    explicit Project(bool read_only = false) {
        fs::create_directories(root);
        std::ofstream(outside) << "outside";
        // Binding "b1" maps root under the display name "Shots", which is why every tool path
        // starts with "Shots/".
        folders.bindings["b1"] = folders::Binding{root, "Shots", 1};
        folders.targets["agent:s1"] = folders::Target{"b1", true, {}, read_only};
        // Only granted is consulted, and approve never adds to it, so a grant exists only once a
        // test inserts its key.
        services.approvals.already_allowed = [this](const std::string& key) { return granted.contains(key); };
        // Returns true only when answer is exactly "allow"; any other string, such as "deny",
        // declines.
        services.approvals.approve = [this](const std::string&, Json card, const std::string&,
                                            const std::string& message, std::optional<std::string> key) {
            cards.push_back(std::move(card));
            keys.push_back(key);
            messages.push_back(message);
            if (meanwhile) meanwhile();
            return answer == "allow";
        };
        // In these tests only the name "localhost" counts as the local network, and names are
        // looked up without leaving this machine.
        services.net.is_local = [](const std::string& host, const Result<std::vector<std::string>>&) {
            return host == "localhost";
        };
        // Any other host fails with this exact text, which the save tests expect verbatim, e.g.
        // for cdn.invalid.
        services.net.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
            if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
            return fail("Could not resolve host: " + host);
        };
    }

    // Every call uses the same run id, session "s1" and call id; the answer's kind tells output
    // from error and value carries the result.
    at::ToolAnswer run(const std::string& tool, Json arguments) {
        const at::CallContext ctx{tools, services, client};
        return at::handle(ctx, at::LocalCall{"run-1", "s1", "call-1", tool, std::move(arguments)});
    }
    // Creates missing parent folders, then writes the bytes in binary mode, replacing any content;
    // tests also call it from meanwhile to play another writer.
    void file(const std::string& rel, const std::string& bytes) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
    // Lists every entry under root, folders included, relative and sorted, so a leftover temporary
    // file or an extra folder shows up as a mismatch.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root))
            out.push_back(e.path().lexically_relative(root).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Error answers carry their message as a bare JSON string, so expectations compare value against
// this.
Json error(std::string text) { return Json(std::move(text)); }

}  // namespace

TEST(EditTool, WritesOnlyWhatTheUserApprovedAndStillFinds) {
    Project p;
    // The later stat checks that an edit keeps these permission bits.
    p.file("notes/script.md", "Hello old world\n");
    ::chmod((p.root / "notes/script.md").c_str(), 0640);

    // A declined edit still records its card but leaves the file untouched.
    p.answer = "deny";
    auto denied =
        p.run("edit_project_file", {{"path", "Shots/notes/script.md"}, {"old_text", "old"}, {"new_text", "new"}});
    EXPECT_EQ(denied.value, error("The user declined this edit."));
    EXPECT_EQ(slurp(p.root / "notes/script.md"), "Hello old world\n");
    ASSERT_EQ(p.cards.size(), 1u);
    // The card shows old_text and new_text as before and after, not the whole file.
    EXPECT_EQ(p.cards[0], (Json{{"kind", "edit"},
                                {"title", "Edit a file"},
                                {"path", "Shots/notes/script.md"},
                                {"before", "old"},
                                {"after", "new"},
                                {"allowAlways", true}}));
    // The edit key names the session and the project path, joined by a NUL byte, so a grant covers
    // one file in one session.
    EXPECT_EQ(p.keys[0], std::string("s1") + '\0' + "edit:Shots/notes/script.md");
    EXPECT_EQ(p.messages[0], "The Agent wants to change \"Shots/notes/script.md\".\n\nBefore:\nold\n\nAfter:\nnew");

    // Someone else changes the file while the user looks at the card: nothing is overwritten.
    p.answer = "allow";
    // The new content still contains "old" once, yet the tool refuses, because the file is no
    // longer what it read before asking.
    p.meanwhile = [&] { p.file("notes/script.md", "Hello old world, edited elsewhere\n"); };
    auto raced =
        p.run("edit_project_file", {{"path", "Shots/notes/script.md"}, {"old_text", "old"}, {"new_text", "new"}});
    EXPECT_EQ(raced.value, error("The file changed while waiting for the user; read it again."));
    EXPECT_EQ(slurp(p.root / "notes/script.md"), "Hello old world, edited elsewhere\n");

    p.meanwhile = nullptr;
    // Removing "old " from the 34-character file edited elsewhere leaves "Hello world, edited
    // elsewhere\n", 30 characters, the chars in the answer.
    auto edited =
        p.run("edit_project_file", {{"path", "Shots/notes/script.md"}, {"old_text", "old "}, {"new_text", ""}});
    ASSERT_EQ(edited.kind, at::ToolAnswer::Kind::output) << edited.value;
    EXPECT_EQ(edited.value, (Json{{"chars", 30}, {"edited", true}, {"path", "Shots/notes/script.md"}}));
    EXPECT_EQ(slurp(p.root / "notes/script.md"), "Hello world, edited elsewhere\n");
    struct stat st {};
    ASSERT_EQ(::stat((p.root / "notes/script.md").c_str(), &st), 0);
    // The edit replaced the content but kept mode 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(p.names(), (std::vector<std::string>{"notes", "notes/script.md"})) << "no temporary file left";

    // A grant for this file skips the question; another file still asks.
    p.granted.insert(std::string("s1") + '\0' + "edit:Shots/notes/script.md");
    const auto asked = p.cards.size();
    EXPECT_EQ(
        p.run("edit_project_file", {{"path", "Shots/notes/script.md"}, {"old_text", "world"}, {"new_text", "W"}}).kind,
        at::ToolAnswer::Kind::output);
    EXPECT_EQ(p.cards.size(), asked);
    p.file("other.md", "x");
    // other.md has its own key, so this edit asks and adds one card.
    p.run("edit_project_file", {{"path", "Shots/other.md"}, {"old_text", "x"}, {"new_text", "y"}});
    EXPECT_EQ(p.cards.size(), asked + 1);
}

TEST(EditTool, RefusesBeforeAsking) {
    Project p;
    p.file("aaa.txt", "aaa");
    // big.txt is 2'097'152 + 1 bytes, one over the limit; edge.txt below is exactly 2'097'152.
    p.file("big.txt", std::string(2'097'153, 'a'));
    p.file("edge.txt", std::string(2'097'151, 'b') + "c");
    // The trailing 0xff byte makes the content invalid UTF-8.
    p.file("bad.srt", "ok\xff");
    // The content is plain text, but the extension alone rules the file out.
    p.file("clip.mp4", "abc");
    struct Case {
        Json args;
        Json expected;
    };
    // Each case is refused with its own message; several omit new_text because the refusal comes
    // first.
    const Case cases[] = {
        {{{"path", "Shots/aaa.txt"}, {"old_text", "a"}, {"new_text", "b"}},
         error("old_text appears 3 times; include more surrounding text so it appears once.")},
        {{{"path", "Shots/aaa.txt"}, {"old_text", "x"}},
         error("old_text was not found in the file. Read the file again and copy the text exactly.")},
        {{{"path", "Shots/aaa.txt"}, {"old_text", ""}}, error("old_text is required")},
        {{{"path", "Shots/big.txt"}, {"old_text", "a"}},
         error("That file is larger than 2 MB and can't be edited here.")},
        {{{"path", "Shots/bad.srt"}, {"old_text", "ok"}}, error("That file isn't UTF-8 text.")},
        {{{"path", "Shots/clip.mp4"}, {"old_text", "a"}},
         error("Only text files (txt, md, srt, vtt, json, csv, html\u2026) can be edited.")},
        {{{"path", "Shots/../x.txt"}, {"old_text", "a"}}, error("path must stay inside the folder")},
    };
    // Streaming c.args names the failing case; together with the next line this proves no refusal
    // showed a card.
    for (const Case& c : cases) EXPECT_EQ(p.run("edit_project_file", c.args).value, c.expected) << c.args;
    EXPECT_TRUE(p.cards.empty());

    // "aa" in "aaa" counts once; a file of exactly 2 MiB is edited.
    EXPECT_EQ(p.run("edit_project_file", {{"path", "Shots/aaa.txt"}, {"old_text", "aa"}, {"new_text", "b"}}).value,
              (Json{{"chars", 2}, {"edited", true}, {"path", "Shots/aaa.txt"}}));
    // Edge.txt at exactly 2'097'152 bytes passes, so the size limit admits a file equal to it; the
    // line above shows "aaa" with "aa" becomes "ba", 2 chars.
    EXPECT_EQ(p.run("edit_project_file", {{"path", "Shots/edge.txt"}, {"old_text", "c"}, {"new_text", "d"}}).kind,
              at::ToolAnswer::Kind::output);
}

// Both tools refuse with the same text and no card; save_to_project does so even given null
// arguments.
TEST(EditAndSave, ReadOnlyProjectIsRefusedWithoutAQuestion) {
    Project p(/*read_only=*/true);
    p.file("a.md", "x");
    const Json refused =
        error("This project is read-only for the Agent (set on the user's Mac). Offer the change in the chat instead.");
    EXPECT_EQ(p.run("edit_project_file", {{"path", "Shots/a.md"}, {"old_text", "x"}, {"new_text", "y"}}).value,
              refused);
    EXPECT_EQ(p.run("save_to_project", Json()).value, refused);
    EXPECT_TRUE(p.cards.empty());
    EXPECT_EQ(slurp(p.root / "a.md"), "x");
}

TEST(SaveTool, SavesTextWhereTheAgentSaysAfterTheRightQuestion) {
    Project p;
    // With no path the text goes to "Quillomar Outputs/Agent note.md", a folder the tool creates;
    // bytes is 7, the length of "Scene 1".
    auto saved = p.run("save_to_project", {{"text", "Scene 1"}});
    ASSERT_EQ(saved.kind, at::ToolAnswer::Kind::output) << saved.value;
    EXPECT_EQ(saved.value, (Json{{"bytes", 7}, {"path", "Shots/Quillomar Outputs/Agent note.md"}, {"saved", true}}));
    EXPECT_EQ(slurp(p.root / "Quillomar Outputs/Agent note.md"), "Scene 1");
    ASSERT_EQ(p.cards.size(), 1u);
    EXPECT_EQ(p.cards[0], (Json{{"kind", "save"},
                                {"title", "Save to your project"},
                                {"allowAlways", true},
                                {"path", "Shots/Quillomar Outputs/Agent note.md"},
                                {"text", "Scene 1"}}));
    // The save key names only the session, so one grant covers saves to any new path.
    EXPECT_EQ(p.keys[0], std::string("s1") + '\0' + "save");
    EXPECT_EQ(p.messages[0],
              "The Agent wants to save this text:\n\nScene 1\n\nto \"Shots/Quillomar Outputs/Agent note.md\".");

    // An existing file: the replace question, without a key, even with the save grant.
    p.granted.insert(std::string("s1") + '\0' + "save");
    // The file now exists, so this save asks the replace question, which the grant does not skip.
    p.answer = "deny";
    EXPECT_EQ(p.run("save_to_project", {{"text", "Scene 2"}, {"path", "Shots/Quillomar Outputs/Agent note.md"}}).value,
              error("The user declined to replace that file."));
    EXPECT_EQ(slurp(p.root / "Quillomar Outputs/Agent note.md"), "Scene 1");
    ASSERT_EQ(p.cards.size(), 2u);
    // A replace card offers no "always allow" and passes no key, so no grant can ever answer it.
    EXPECT_EQ(p.cards[1]["kind"], "replace");
    EXPECT_EQ(p.cards[1]["allowAlways"], false);
    EXPECT_EQ(p.keys[1], std::nullopt);
    p.answer = "allow";
    // A leading slash and a trailing space still name the same file.
    EXPECT_EQ(p.run("save_to_project", {{"text", "Scene 2"}, {"path", "/Shots/Quillomar Outputs/Agent note.md "}}).kind,
              at::ToolAnswer::Kind::output);
    EXPECT_EQ(slurp(p.root / "Quillomar Outputs/Agent note.md"), "Scene 2");

    // Granted: a new file in a folder that exists goes in without a question.
    fs::create_directories(p.root / "renders");
    const auto asked = p.cards.size();
    // A path naming an existing folder saves the default name inside it, and the grant lets the
    // new file in without a card.
    EXPECT_EQ(p.run("save_to_project", {{"text", "R"}, {"path", "Shots/renders"}}).value,
              (Json{{"bytes", 1}, {"path", "Shots/renders/Agent note.md"}, {"saved", true}}));
    EXPECT_EQ(p.cards.size(), asked);
    EXPECT_EQ(p.names(), (std::vector<std::string>{"Quillomar Outputs", "Quillomar Outputs/Agent note.md", "renders",
                                                   "renders/Agent note.md"}));
}

TEST(SaveTool, RefusesBadPathsAndDeclinedSavesWithoutWriting) {
    Project p;
    // taken.md is a folder, not a file.
    fs::create_directories(p.root / "taken.md");
    struct Case {
        Json args;
        Json expected;
    };
    // Paths with "..", "." or an empty segment are all refused, as are hidden names, http and
    // upper-case "HTTPS" URLs, missing content, local hosts and names that do not resolve.
    const Case cases[] = {
        {{{"text", "x"}, {"path", "Shots/../x.txt"}}, error("path must stay inside the folder")},
        {{{"text", "x"}, {"path", "Shots/./x.txt"}}, error("path must stay inside the folder")},
        {{{"text", "x"}, {"path", "Shots//x.txt"}}, error("path must stay inside the folder")},
        {{{"text", "x"}, {"path", "Shots/.env"}}, error("Hidden files can't be saved.")},
        {{{"text", "x"}, {"url", "http://cdn.example/a.png"}}, error("Only https assets can be saved.")},
        {{{"url", "HTTPS://cdn.example/a.png"}}, error("Only https assets can be saved.")},
        {{{"path", "Shots/x"}}, error("Nothing to save: give asset_id or text.")},
        {{{"url", "https://localhost/a.png"}}, error("Assets on this computer or its local network can't be saved.")},
        {{{"url", "https://cdn.invalid/a.png"}}, error("Could not resolve host: cdn.invalid")},
    };
    // Every question would be declined, but none is asked: each refusal comes before any question.
    p.answer = "deny";
    for (const Case& c : cases) EXPECT_EQ(p.run("save_to_project", c.args).value, c.expected) << c.args;
    EXPECT_TRUE(p.cards.empty()) << "refused paths never show a question";

    // With the trailing slash the folder taken.md is the target, and the save asks a save
    // question, not a replace one.
    EXPECT_EQ(p.run("save_to_project", {{"text", "x"}, {"path", "Shots/taken.md/"}}).value,
              error("The user declined to save it."));
    // Missing folders are only made after approval, so declining leaves no new folder.
    EXPECT_EQ(p.run("save_to_project", {{"text", "x"}, {"path", "Shots/new/deep/x.md"}}).value,
              error("The user declined to save it."));
    EXPECT_EQ(p.names(), (std::vector<std::string>{"taken.md"})) << "nothing written, no folder made";
}

TEST(SaveTool, ALinkPlantedWhileAskingIsReplacedNotFollowed) {
    Project p;
    // Plants the link while the first (save) question is open, so the name is free at the check
    // and taken at the write.
    p.meanwhile = [&] {
        if (p.cards.size() == 1) fs::create_symlink(p.outside, p.root / "note.md");
    };
    // The planted name forces a second, replace question; answered "allow", the link itself is
    // replaced by a regular file.
    auto saved = p.run("save_to_project", {{"text", "mine"}, {"path", "Shots/note.md"}});
    ASSERT_EQ(saved.kind, at::ToolAnswer::Kind::output) << saved.value;
    EXPECT_EQ(p.cards.at(1)["kind"], "replace") << "the name taken meanwhile is replaced only after asking";
    EXPECT_EQ(p.cards.at(1)["path"], "Shots/note.md") << "the replace question still shows where and what";
    EXPECT_EQ(p.cards.at(1)["text"], "mine");
    EXPECT_EQ(slurp(p.outside), "outside");
    EXPECT_FALSE(fs::is_symlink(p.root / "note.md"));
    EXPECT_EQ(slurp(p.root / "note.md"), "mine");

    // A folder of the path swapped for a link to outside while asking: the write stays inside.
    fs::create_directories(p.root / "sub");
    // Runs on every question: sub becomes a link to the temporary folder that holds outside.txt.
    p.meanwhile = [&] {
        fs::remove_all(p.root / "sub");
        fs::create_directory_symlink(p.tmp.path(), p.root / "sub");
    };
    // Writing Shots/sub/outside.txt through the link would overwrite p.outside; the tool answers
    // with an error instead.
    auto swapped = p.run("save_to_project", {{"text", "mine"}, {"path", "Shots/sub/outside.txt"}});
    EXPECT_EQ(swapped.kind, at::ToolAnswer::Kind::error);
    EXPECT_EQ(slurp(p.outside), "outside");
}

TEST(SaveTool, AssetsComeOnlyOverHttpsFromPublicAddresses) {
    auto svc = FakeService::https();
    http::add_trusted_ca_file(svc->ca_file());
    // Serves the asset under an upper-case extension.
    svc->on("GET", "/assets/clip.MOV", FakeResponse{200, {}, "movie-bytes", nullptr, std::nullopt});
    svc->on("GET", "/to-http",
            FakeResponse{302, {{"Location", "http://127.0.0.1:9/x.mov"}}, "", nullptr, std::nullopt});
    // Redirects to "localhost", which this Project's is_local counts as local.
    svc->on("GET", "/to-local",
            FakeResponse{302,
                         {{"Location", "https://localhost:" + std::to_string(svc->port()) + "/assets/clip.MOV"}},
                         "",
                         nullptr,
                         std::nullopt});
    {
        Project p;
        const std::string url = svc->url("/assets/clip.MOV?sig=1");
        // The ':' and '/' in the title become '-' in the file name, and ".MOV" from the URL path
        // becomes ".mov"; bytes is 11, the length of "movie-bytes".
        auto saved = p.run("save_to_project", {{"url", url}, {"title", "My clip: take 2/3"}, {"type", "video"}});
        ASSERT_EQ(saved.kind, at::ToolAnswer::Kind::output) << saved.value;
        EXPECT_EQ(saved.value,
                  (Json{{"bytes", 11}, {"path", "Shots/Quillomar Outputs/My clip- take 2-3.mov"}, {"saved", true}}));
        EXPECT_EQ(slurp(p.root / "Quillomar Outputs/My clip- take 2-3.mov"), "movie-bytes");
        EXPECT_EQ(p.cards.at(0)["asset"], (Json{{"title", "My clip: take 2/3"}, {"type", "video"}, {"url", url}}));
        EXPECT_EQ(p.messages.at(0),
                  "The Agent wants to save \"My clip: take 2/3\" (video)\n\nto \"Shots/Quillomar Outputs/My clip- take "
                  "2-3.mov\".");

        // Replacing through a planted ".part" link never writes through it.
        fs::create_symlink(p.outside, p.root / "Quillomar Outputs/My clip- take 2-3.mov.part");
        // Saving the same name again asks to replace; the ".part" link planted beside it is never
        // written through.
        EXPECT_EQ(p.run("save_to_project", {{"url", url}, {"title", "My clip: take 2/3"}, {"type", "video"}}).kind,
                  at::ToolAnswer::Kind::output);
        EXPECT_EQ(p.cards.at(1)["kind"], "replace");
        EXPECT_EQ(slurp(p.outside), "outside");

        // The redirect to http fails and its message mentions http; nothing is saved.
        auto to_http = p.run("save_to_project", {{"url", svc->url("/to-http")}, {"path", "Shots/a.mov"}});
        EXPECT_EQ(to_http.kind, at::ToolAnswer::Kind::error);
        EXPECT_NE(to_http.value.get<std::string>().find("http"), std::string::npos) << to_http.value;
        auto to_local = p.run("save_to_project", {{"url", svc->url("/to-local")}, {"path", "Shots/b.mov"}});
        EXPECT_EQ(to_local.value, error("Assets on this computer or its local network can't be saved."));
        EXPECT_FALSE(fs::exists(p.root / "a.mov"));
        EXPECT_FALSE(fs::exists(p.root / "b.mov"));
        // Only the two saves reached the asset: the redirect to localhost never made a request
        // there.
        EXPECT_TRUE(svc->requests_to("/assets/clip.MOV").size() == 2) << "the local redirect was never followed";
    }
    // Runs after the scope so the Project is destroyed before the CA is dropped.
    http::clear_trusted_ca_files();
}

TEST(SaveTool, AlwaysAllowGrantsSavesButNeverReplaces) {
    // The real approvals, asking by dialog (the window is hidden and notifications are off).
    Project p;
    // The real Approvals replaces Project's scripted hooks, so cards, keys and messages stay empty
    // here and asked is the record.
    approvals::Approvals approvals;
    std::vector<platform::Question> asked;
    std::size_t press = 1;  // "Always allow in this session"
    // Answers at once with the button index in press and returns a do-nothing function.
    approvals.deps.show_dialog = [&](platform::Question q, platform::QuestionDone done) {
        asked.push_back(std::move(q));
        done(press);
        return std::function<void()>([] {});
    };
    // approval_hooks adapts the Approvals into the tools' hooks; 5s is passed as given.
    p.services.approvals = at::approval_hooks(approvals, 5s);

    EXPECT_EQ(p.run("save_to_project", {{"text", "1"}, {"path", "Shots/a.md"}}).kind, at::ToolAnswer::Kind::output);
    EXPECT_EQ(p.run("save_to_project", {{"text", "2"}, {"path", "Shots/b.md"}}).kind, at::ToolAnswer::Kind::output);
    EXPECT_EQ(asked.size(), 1u) << "the second new file goes in under the grant";

    // Button 0 of the replace dialog is "Cancel" and 1 is "Replace", as the buttons check below
    // shows.
    press = 0;  // Cancel: the grant does not cover replacing
    EXPECT_EQ(p.run("save_to_project", {{"text", "3"}, {"path", "Shots/a.md"}}).value,
              error("The user declined to replace that file."));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].buttons, (std::vector<std::string>{"Cancel", "Replace"}));
    press = 1;
    EXPECT_EQ(p.run("save_to_project", {{"text", "3"}, {"path", "Shots/a.md"}}).kind, at::ToolAnswer::Kind::output);
    EXPECT_EQ(slurp(p.root / "a.md"), "3");
}

TEST(SaveTool, AFileThatAppearedWhileAskingIsOnlyReplacedAfterTheReplaceQuestion) {
    auto svc = FakeService::https();
    http::add_trusted_ca_file(svc->ca_file());
    svc->on("GET", "/a.png", FakeResponse{200, {}, "asset", nullptr, std::nullopt});
    {
        Project p;
        struct Case {
            Json args;
            std::string written;
        };
        // The same race is run once for text and once for an asset download.
        const Case cases[] = {{{{"text", "agent"}}, "agent"}, {{{"url", svc->url("/a.png")}}, "asset"}};
        for (const auto& c : cases) {
            for (const std::string second : {"deny", "allow"}) {
                SCOPED_TRACE(c.written + " " + second);
                // Each round starts from an empty root, no cards and "allow", so the rounds do not
                // affect each other.
                fs::remove_all(p.root);
                fs::create_directories(p.root);
                p.cards.clear();
                p.answer = "allow";
                // The user makes the file while the save question waits, then answers the next one.
                p.meanwhile = [&] {
                    if (p.cards.size() == 1) p.file("mine.png", "the user's");
                    if (p.cards.size() == 2) p.answer = second;
                };
                Json args = c.args;
                args["path"] = "Shots/mine.png";
                auto r = p.run("save_to_project", args);
                ASSERT_EQ(p.cards.size(), 2u);
                EXPECT_EQ(p.cards[0]["kind"], "save");
                EXPECT_EQ(p.cards[1]["kind"], "replace");
                if (second == "deny") {
                    EXPECT_EQ(r.value, error("The user declined to replace that file."));
                    EXPECT_EQ(slurp(p.root / "mine.png"), "the user's");
                } else {
                    EXPECT_EQ(r.kind, at::ToolAnswer::Kind::output) << r.value;
                    EXPECT_EQ(slurp(p.root / "mine.png"), c.written);
                }
                EXPECT_EQ(p.names(), (std::vector<std::string>{"mine.png"})) << "no temporary file left";
            }
        }

        // A dangling link holds its name: replacing it is asked first and never writes through it.
        p.meanwhile = nullptr;
        for (const auto& c : cases) {
            for (const std::string answer : {"deny", "allow"}) {
                SCOPED_TRACE(c.written + " " + answer);
                fs::remove_all(p.root);
                fs::create_directories(p.root);
                // The link points at a path that does not exist, so its name is taken though
                // nothing is behind it.
                fs::create_symlink(p.tmp.path() / "nowhere.png", p.root / "dangling.png");
                p.cards.clear();
                p.answer = answer;
                Json args = c.args;
                args["path"] = "Shots/dangling.png";
                auto r = p.run("save_to_project", args);
                // Only a replace question: the dangling link counts as an existing file.
                ASSERT_EQ(p.cards.size(), 1u);
                EXPECT_EQ(p.cards[0]["kind"], "replace");
                // The link's target is never created, whatever the answer.
                EXPECT_FALSE(fs::exists(p.tmp.path() / "nowhere.png"));
                if (answer == "deny") {
                    EXPECT_EQ(r.value, error("The user declined to replace that file."));
                    EXPECT_TRUE(fs::is_symlink(p.root / "dangling.png"));
                } else {
                    EXPECT_EQ(r.kind, at::ToolAnswer::Kind::output) << r.value;
                    EXPECT_FALSE(fs::is_symlink(p.root / "dangling.png"));
                    EXPECT_EQ(slurp(p.root / "dangling.png"), c.written);
                }
            }
        }
    }
    http::clear_trusted_ca_files();
}

TEST(SaveTool, AnAssetGoesOnlyToTheAddressCheckedBeforeAsking) {
    auto svc = FakeService::https();
    http::add_trusted_ca_file(svc->ca_file());
    svc->on("GET", "/a.png", FakeResponse{200, {}, "asset", nullptr, std::nullopt});
    {
        Project p;
        // A name server that answers a public address first and a local one after.
        int lookups = 0;
        p.services.net.resolve = [&](const std::string&) -> Result<std::vector<std::string>> {
            return std::vector<std::string>{++lookups == 1 ? "127.0.0.1" : "127.0.0.2"};
        };
        p.services.net.is_local = [](const std::string&, const Result<std::vector<std::string>>& addresses) {
            return !addresses || std::ranges::find(*addresses, "127.0.0.2") != addresses->end();
        };
        const std::string url = fmt::format("https://localhost:{}/a.png", svc->port());
        auto r = p.run("save_to_project", {{"url", url}, {"path", "Shots/a.png"}});
        ASSERT_EQ(r.kind, at::ToolAnswer::Kind::output) << r.value;
        // The save succeeds only because the download uses the address from the one check made
        // before asking; a second lookup would have yielded a local address.
        EXPECT_EQ(lookups, 1) << "the name was looked up once, before asking";
        EXPECT_EQ(slurp(p.root / "a.png"), "asset");
        EXPECT_EQ(svc->requests_to("/a.png").size(), 1u);
    }
    http::clear_trusted_ca_files();
}

TEST(SaveTool, AnAssetNeverLandsOutsideWhileItsFolderIsSwappedForALink) {
    auto svc = FakeService::https();
    http::add_trusted_ca_file(svc->ca_file());
    svc->on("GET", "/a.png", FakeResponse{200, {}, "asset", nullptr, std::nullopt});
    {
        Project p;
        // The save grant removes the question, so the 300 saves run back to back while the race is
        // on.
        p.granted.insert(std::string("s1") + '\0' + "save");
        TempDir outside;
        fs::create_directories(p.root / "sub");
        // Races against sub, with swap and outside.path() as given, until stop(); swaps() must be
        // nonzero for the test to have exercised anything.
        SwapRace race(p.root / "sub", p.root / "swap", outside.path());
        int saved = 0;
        // Each save uses a new name, so every one is a fresh save under the grant.
        for (int i = 0; i < 300; ++i) {
            auto r =
                p.run("save_to_project", {{"url", svc->url("/a.png")}, {"path", fmt::format("Shots/sub/{}.png", i)}});
            // Some saves may fail while the folder is swapped; at least one must succeed.
            saved += r.kind == at::ToolAnswer::Kind::output;
        }
        race.stop();
        EXPECT_GT(race.swaps(), 0);
        EXPECT_GT(saved, 0);
        std::vector<std::string> landed;
        for (auto& e : fs::directory_iterator(outside.path())) landed.push_back(e.path().filename());
        // landed.front() is only evaluated when the expectation fails, and then landed is not
        // empty.
        EXPECT_TRUE(landed.empty()) << landed.size() << " files landed outside, the first " << landed.front();
    }
    http::clear_trusted_ca_files();
}
