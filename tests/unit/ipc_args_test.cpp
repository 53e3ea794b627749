/*
 * Tests ArgReader, which reads typed arguments of one named IPC command from a JSON value. Bad
 * input from the page comes back as an error value with a fixed "invalid args `key` for command
 * `cmd`: ..." prefix, and read turns that into the text "ERR ...". A handler that reads an
 * undeclared key, or reads a key as the wrong kind (required or optional), throws std::logic_error
 * whatever was sent. A bytes payload fails every key read.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>

#include "ipc/args.hpp"

using namespace quillomar;
using namespace quillomar::ipc;

namespace {

// Runs one reader kind on `args` and returns the value as JSON, or the error text.
std::string read(const char* kind, const char* command, const char* key, const Json& args, bool bytes = false) {
    // One reader per call, so no state carries over between cases.
    ArgReader r(command, args, bytes);
    // One generic lambda turns every result into comparable text. The requires-expression is
    // checked at compile time on the deduced type, so optional results print "none" when empty and
    // plain results are dumped directly.
    auto out = [](auto res) -> std::string {
        if (!res) return "ERR " + res.error();
        if constexpr (requires { res->has_value(); }) {
            if (!res->has_value()) return "none";
            return dump_compact(Json(**res));
        } else {
            return dump_compact(Json(*res));
        }
    };
    std::string k = kind;
    if (k == "text") return out(r.text(key));
    if (k == "opt_text") return out(r.opt_text(key));
    if (k == "bool") return out(r.boolean(key));
    if (k == "opt_bool") return out(r.opt_bool(key));
    if (k == "u64") return out(r.u64(key));
    // Each list element goes through as_u64, and an element error is reported under the list's
    // key, as the [1,true] case shows.
    if (k == "u64s") return out(r.list<std::uint64_t>(key, as_u64));
    // No case expects this text, so a misspelled kind fails its comparison instead of passing
    // silently.
    return "bad kind";
}

}  // namespace

// A missing key and a null args object both report "missing required key", while an explicit null
// for a required key is a type error. For optional keys, null and absent both give "none", and the
// empty string is a valid value. Values are never coerced: "true" is not a boolean, 0 is not
// false, and 5.0 is not a u64. The value 18446744073709551615 still fits, but one more parses as a
// double and is reported as floating point.
TEST(IpcArgs, ReadingTable) {
    struct Case {
        const char* kind;
        const char* cmd;
        const char* key;
        const char* args;
        const char* want;
    };
    const Case cases[] = {
        {"text", "set_language", "lang", R"({"lang":"ja"})", R"("ja")"},
        {"text", "set_language", "lang", R"({"lang":""})", R"("")"},
        {"text", "set_language", "lang", R"({})",
         "ERR invalid args `lang` for command `set_language`: command set_language missing required key lang"},
        {"text", "set_language", "lang", R"(null)",
         "ERR invalid args `lang` for command `set_language`: command set_language missing required key lang"},
        {"text", "set_language", "lang", R"({"lang":null})",
         "ERR invalid args `lang` for command `set_language`: invalid type: null, expected a string"},
        {"text", "set_language", "lang", R"({"lang":7})",
         "ERR invalid args `lang` for command `set_language`: invalid type: integer `7`, expected a string"},
        {"text", "open_external", "url", R"({"url":["x"]})",
         "ERR invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
        {"opt_text", "set_folder_for", "bindingId", R"({"bindingId":null})", "none"},
        {"opt_text", "set_folder_for", "bindingId", R"({})", "none"},
        {"opt_text", "set_folder_for", "bindingId", R"({"bindingId":""})", R"("")"},
        {"opt_text", "list_dir", "dir", R"({"dir":{}})",
         "ERR invalid args `dir` for command `list_dir`: invalid type: map, expected a string"},
        {"bool", "set_agent_can_edit", "canEdit", R"({"canEdit":true})", "true"},
        {"bool", "set_agent_can_edit", "canEdit", R"({"canEdit":"true"})",
         "ERR invalid args `canEdit` for command `set_agent_can_edit`: invalid type: string \"true\", expected a "
         "boolean"},
        {"opt_bool", "set_folder_for", "writeBack", R"({})", "none"},
        {"opt_bool", "set_folder_for", "writeBack", R"({"writeBack":false})", "false"},
        {"opt_bool", "set_folder_for", "writeBack", R"({"writeBack":0})",
         "ERR invalid args `writeBack` for command `set_folder_for`: invalid type: integer `0`, expected a boolean"},
        {"u64", "upload_parts", "partSize", R"({"partSize":0})", "0"},
        {"u64", "upload_parts", "partSize", R"({"partSize":18446744073709551615})", "18446744073709551615"},
        {"u64", "upload_parts", "partSize", R"({"partSize":1.5})",
         "ERR invalid args `partSize` for command `upload_parts`: invalid type: floating point `1.5`, expected u64"},
        {"u64", "upload_parts", "partSize", R"({"partSize":-1})",
         "ERR invalid args `partSize` for command `upload_parts`: invalid value: integer `-1`, expected u64"},
        {"u64", "upload_parts", "partSize", R"({"partSize":5.0})",
         "ERR invalid args `partSize` for command `upload_parts`: invalid type: floating point `5.0`, expected u64"},
        {"u64", "upload_parts", "partSize", R"({"partSize":18446744073709551616})",
         "ERR invalid args `partSize` for command `upload_parts`: invalid type: floating point "
         "`1.8446744073709552e+19`, expected u64"},
        {"u64s", "upload_parts", "parts", R"({"parts":[1,2]})", "[1,2]"},
        {"u64s", "upload_parts", "parts", R"({"parts":{"a":1}})",
         "ERR invalid args `parts` for command `upload_parts`: invalid type: map, expected a sequence"},
        {"u64s", "upload_parts", "parts", R"({"parts":[1,true]})",
         "ERR invalid args `parts` for command `upload_parts`: invalid type: boolean `true`, expected u64"},
        // Keys not named are ignored, "app" and "state" included.
        {"text", "open_external", "url", R"({"app":1,"state":2,"url":"https://a.example/"})",
         R"("https://a.example/")"},
    };
    // The error text is compared in full, so any change to its wording must update this table.
    for (const auto& c : cases) EXPECT_EQ(read(c.kind, c.cmd, c.key, Json::parse(c.args)), c.want) << c.args;
}

// With the bytes flag set, each read returns an error naming its key, although the args are null
// JSON.
TEST(IpcArgs, BytesPayloadRejectsEveryKey) {
    const auto want = [](std::string_view key) {
        // {0} appears twice in the format string, so the key fills both places from one argument.
        return fmt::format(
            "ERR invalid args `{0}` for command `list_dir`: command list_dir expected a value for key {0} "
            "but the IPC call used a bytes payload",
            key);
    };
    EXPECT_EQ(read("opt_text", "list_dir", "dir", Json(), true), want("dir"));
    EXPECT_EQ(read("text", "list_dir", "bindingId", Json(), true), want("bindingId"));
}

// A handler and the table that disagree on a key fail on the first read, whatever the page sent.
TEST(IpcArgs, OnlyTheDeclaredKeysCanBeRead) {
    struct Case {
        const char* kind;
        const char* cmd;
        const char* key;
        const char* want;
    };
    const Case cases[] = {
        {"text", "set_language", "language", "command set_language reads the undeclared key language"},
        {"opt_text", "list_folders", "bindingId", "command list_folders reads the undeclared key bindingId"},
        {"u64s", "hash_file", "parts", "command hash_file reads the undeclared key parts"},
        {"text", "list_dir", "dir", "command list_dir reads its optional key dir as required"},
        {"opt_bool", "set_agent_can_edit", "canEdit",
         "command set_agent_can_edit reads its required key canEdit as optional"},
    };
    // Each case runs once with empty args and once with every key present, proving that the throw
    // comes from the declaration check and not from the data.
    for (const auto& c : cases)
        for (const char* args : {R"({})", R"({"language":"ja","bindingId":"b","parts":[],"dir":"d","canEdit":true})"}) {
            try {
                (void)read(c.kind, c.cmd, c.key, Json::parse(args));
                // Reached only if read returned normally, which counts as a failure for these
                // cases.
                ADD_FAILURE() << c.cmd << " read " << c.key;
            } catch (const std::logic_error& e) {
                // Each message names the command and key, and says whether the key is undeclared
                // or declared with the other kind.
                EXPECT_EQ(std::string(e.what()), c.want);
            }
        }
    // An unknown command throws as soon as the reader is built, before any key is read.
    EXPECT_THROW(ArgReader("not_a_command", Json::object()), std::logic_error);
}
