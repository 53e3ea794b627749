#include <gtest/gtest.h>

#include <algorithm>

#include "config/acl.hpp"
#include "config/commands.hpp"

using namespace quillomar::config;

TEST(AppManifest, TwoPermissionsPerCommandInByteOrder) {
    const acl::Manifest m = acl::app_manifest();
    EXPECT_FALSE(m.default_set);
    EXPECT_TRUE(m.sets.empty());
    ASSERT_EQ(m.permissions.size(), 80u);

    std::vector<std::string> ids;
    for (const auto& [id, p] : m.permissions) {
        EXPECT_EQ(id, p.identifier);
        EXPECT_TRUE(std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) << id;
        ids.push_back(id);
    }
    // Every allow- identifier precedes every deny- one.
    EXPECT_TRUE(ids[39].starts_with("allow-"));
    EXPECT_TRUE(ids[40].starts_with("deny-"));
    auto pos = [&](std::string_view id) { return std::ranges::find(ids, id) - ids.begin(); };
    EXPECT_LT(pos("allow-folder-access-note"), pos("allow-folder-for"));
    EXPECT_LT(pos("allow-folder-targets"), pos("allow-folders-for"));

    for (std::string_view command : kCommandNames) {
        const std::string name(command);
        const auto& allow = m.permissions.at(allow_identifier(command));
        const auto& deny = m.permissions.at(deny_identifier(command));
        EXPECT_EQ(allow.commands_allow, std::vector<std::string>{name});
        EXPECT_TRUE(allow.commands_deny.empty());
        EXPECT_TRUE(deny.commands_allow.empty());
        EXPECT_EQ(deny.commands_deny, std::vector<std::string>{name});
    }
    EXPECT_EQ(allow_identifier("set_approval_session"), "allow-set-approval-session");
    EXPECT_EQ(deny_identifier("list_folders"), "deny-list-folders");
}

TEST(CommandNames, KnownNamesOnly) {
    for (std::string_view name : kCommandNames) {
        EXPECT_TRUE(is_command(name)) << name;
        EXPECT_TRUE(std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) << name;
    }
    for (std::string_view name : {"", "list-folders", "List_folders", "list_folders ", "plugin:window|start_dragging"})
        EXPECT_FALSE(is_command(name)) << name;
}
