/*
 * These tests check that the app's permission manifest is generated from the command table. Each
 * command gets one allow- and one deny- permission, named in lowercase with hyphens and sorted by
 * byte, and each permission grants or refuses only its own command. is_command accepts only the
 * exact snake_case names in the table. The development bridge capability is parsed with its key
 * order kept, then compared with a fixed document, so both what it grants and the order of its
 * permissions are pinned.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "config/acl.hpp"
#include "config/commands.hpp"
#include "config/config.hpp"
#include "core/json.hpp"

using namespace quillomar;
using namespace quillomar::config;

// The manifest has no default set and no permission sets, only the generated pairs, so its size
// must be exactly twice the number of commands.
TEST(AppManifest, TwoPermissionsPerCommandInByteOrder) {
    const acl::Manifest m = acl::app_manifest();
    EXPECT_FALSE(m.default_set);
    EXPECT_TRUE(m.sets.empty());
    const std::size_t commands = kCommandNames.size();
    ASSERT_EQ(m.permissions.size(), 2 * commands);

    std::vector<std::string> ids;
    for (const auto& [id, p] : m.permissions) {
        EXPECT_EQ(id, p.identifier);
        // Identifiers may hold only lowercase letters and hyphens, so any underscore in a command
        // name must have been turned into a hyphen.
        EXPECT_TRUE(std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) << id;
        ids.push_back(id);
    }
    // Every allow- identifier precedes every deny- one.
    EXPECT_TRUE(ids[commands - 1].starts_with("allow-"));
    // Because the map is in byte order and 'a' sorts before 'd', the split falls exactly at index
    // commands: the last allow- identifier sits at commands - 1 and the first deny- one at
    // commands.
    EXPECT_TRUE(ids[commands].starts_with("deny-"));
    auto pos = [&](std::string_view id) { return std::ranges::find(ids, id) - ids.begin(); };
    // This is byte order, not word order. At the first difference, 'a' of "access" sorts before
    // 'f' of "for".
    EXPECT_LT(pos("allow-folder-access-note"), pos("allow-folder-for"));
    // Here the first difference is '-' (0x2D) against 's' (0x73), so "folder-targets" sorts before
    // "folders-for". An order that ignored punctuation would reverse this.
    EXPECT_LT(pos("allow-folder-targets"), pos("allow-folders-for"));

    for (std::string_view command : kCommandNames) {
        const std::string name(command);
        // at() throws for a missing key, so this also fails if allow_identifier or deny_identifier
        // builds a name that differs from the manifest keys.
        const auto& allow = m.permissions.at(allow_identifier(command));
        const auto& deny = m.permissions.at(deny_identifier(command));
        EXPECT_EQ(allow.commands_allow, std::vector<std::string>{name});
        EXPECT_TRUE(allow.commands_deny.empty());
        EXPECT_TRUE(deny.commands_allow.empty());
        EXPECT_EQ(deny.commands_deny, std::vector<std::string>{name});
    }
    // The prefix is added and every underscore becomes a hyphen.
    EXPECT_EQ(allow_identifier("set_approval_session"), "allow-set-approval-session");
    EXPECT_EQ(deny_identifier("list_folders"), "deny-list-folders");
}

TEST(CommandNames, KnownNamesOnly) {
    for (std::string_view name : kCommandNames) {
        EXPECT_TRUE(is_command(name)) << name;
        EXPECT_TRUE(std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) << name;
    }
    // Only exact matches count. The empty name, the hyphenated spelling, a capital letter, a
    // trailing space and a plugin-style name are all rejected.
    for (std::string_view name : {"", "list-folders", "List_folders", "list_folders ", "plugin:window|start_dragging"})
        EXPECT_FALSE(is_command(name)) << name;
}

// The local-development capability is made from the command table; what it grants, and in
// which order, stays as it was written out by hand.
TEST(DevCapability, TheSameGrantsAsEver) {
    // The capability is parsed with its key order kept and compared with an ordered document, so
    // reordering keys or permissions fails the test. The two core:window entries sit among the
    // table-made allow- identifiers.
    auto made = parse_ordered_json(dev_local_bridge_capability());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, OrderedJson::parse(R"json({
  "identifier": "dev-local-bridge",
  "description": "Development builds only: a local site may use the bridge. Added at runtime, never bundled into the default capability set.",
  "windows": ["main", "window-*"],
  "remote": { "urls": ["http://localhost:*/*", "http://127.0.0.1:*/*"] },
  "permissions": [
    "allow-open-external", "allow-reveal-download",
    "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize",
    "allow-register-device", "allow-device-status", "allow-forget-device", "allow-pick-folder",
    "allow-list-folders", "allow-forget-folder", "allow-list-dir", "allow-reveal-local-file",
    "allow-folder-for", "allow-set-folder-for", "allow-folders-for", "allow-add-folder-for",
    "allow-remove-folder-for", "allow-set-output-folder", "allow-agent-can-edit",
    "allow-set-agent-can-edit", "allow-set-language", "allow-folder-targets", "allow-saved-copy",
    "allow-set-approval-session", "allow-pending-approvals", "allow-answer-approval",
    "allow-update-status", "allow-check-for-updates", "allow-install-update", "allow-update-busy",
    "allow-local-agents-present", "allow-scan-local-agents", "allow-pack-local-skill",
    "allow-hash-file", "allow-upload-parts", "allow-save-to-folder"
  ]
})json"));
}
