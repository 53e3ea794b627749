/*
 * Checks the menu's fixed tables. action_of and route_of map an exact id to an Action and, for
 * GoTo, a path; next_zoom steps within fixed limits; route_url puts a route on the current app
 * origin or on the site's start URL. layout is checked against the standard-item rule, and
 * gtk_accelerator rewrites shortcut text into GTK's notation.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "site/site.hpp"
#include "menu/menu.hpp"

namespace quillomar::menu {
namespace {

TEST(MenuRouting, IdsMapToTheirActionsAndRoutes) {
    struct Case {
        const char* id;
        Action action;
        std::optional<std::string_view> route;
    };
    // Routes may be shared: new-agent-session and go-agent both lead to /agent.
    const Case cases[] = {
        {"check-updates", Action::CheckUpdates, std::nullopt},
        {"settings", Action::Settings, std::nullopt},
        {"new-window", Action::NewWindow, std::nullopt},
        {"back", Action::Back, std::nullopt},
        {"forward", Action::Forward, std::nullopt},
        {"reload", Action::Reload, std::nullopt},
        {"zoom-reset", Action::ZoomReset, std::nullopt},
        {"zoom-in", Action::ZoomIn, std::nullopt},
        {"zoom-out", Action::ZoomOut, std::nullopt},
        {"open-in-browser", Action::OpenInBrowser, std::nullopt},
        {"new-agent-session", Action::GoTo, "/agent"},
        {"feedback", Action::GoTo, "/feedback"},
        {"terms", Action::GoTo, "/tos"},
        {"privacy", Action::GoTo, "/privacy-policy"},
        {"go-agent", Action::GoTo, "/agent"},
        {"go-glint-flow", Action::GoTo, "/glint-flow"},
        {"go-assets", Action::GoTo, "/assets-library"},
        {"go-characters", Action::GoTo, "/characters"},
        {"go-credits", Action::GoTo, "/credits"},
        // Ids are compared exactly; the standard items are not the handler's.
        {"Reload", Action::Nothing, std::nullopt},
        {"go-agent ", Action::Nothing, std::nullopt},
        {"", Action::Nothing, std::nullopt},
        {"quit", Action::Nothing, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(action_of(c.id), c.action);
        EXPECT_EQ(route_of(c.id), c.route);
    }
}

TEST(MenuZoom, StepsStopAtTheLimitsAndResetIsExact) {
    double z = 1.0;
    // Ten steps in from 1.0 reach exactly 2.0, and a further step stays there.
    for (int i = 0; i < 10; ++i) z = next_zoom(Action::ZoomIn, z);
    EXPECT_EQ(z, 2.0);
    EXPECT_EQ(next_zoom(Action::ZoomIn, z), 2.0);

    z = 1.0;
    for (int i = 0; i < 5; ++i) z = next_zoom(Action::ZoomOut, z);
    // Five steps out leave a rounding error just above 0.5, and the sixth step clamps to exactly
    // 0.5; the test pins both values to the last bit.
    EXPECT_EQ(z, 0.5000000000000001);
    EXPECT_EQ(next_zoom(Action::ZoomOut, z), 0.5);
    EXPECT_EQ(next_zoom(Action::ZoomOut, 0.5), 0.5);

    // Reset gives exactly 1.0 from any zoom.
    EXPECT_EQ(next_zoom(Action::ZoomReset, 1.7), 1.0);
    EXPECT_EQ(next_zoom(Action::ZoomReset, 0.5), 1.0);
}

TEST(MenuRouting, RoutesKeepTheAppOriginAndDropQueryAndFragment) {
    // The site is built from JSON text alone, giving only a startUrl.
    auto site = Site::load_from(std::nullopt, std::nullopt, "{\"startUrl\":\"https://quillomar.example\"}");
    ASSERT_TRUE(site);
    struct Case {
        std::optional<std::string> current;
        const char* route;
        const char* expected;
    };
    // An app address keeps its scheme and host, www included, and loses path, query and fragment;
    // any other address, or none, falls back to the startUrl's origin.
    const Case cases[] = {
        {"https://quillomar.example/projects/7?tab=a#top", "/agent", "https://quillomar.example/agent"},
        {"https://www.quillomar.example/x", "/credits", "https://www.quillomar.example/credits"},
        // Not an app address: the Settings page, a permitted popup, nothing at all.
        {"qmapp://localhost/preferences.html", "/tos", "https://quillomar.example/tos"},
        {"https://checkout.stripe.com/pay?s=1", "/agent", "https://quillomar.example/agent"},
        {std::nullopt, "/privacy-policy", "https://quillomar.example/privacy-policy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current.value_or("(none)"));
        std::optional<Url> current;
        // The parse result is dereferenced, so every given address must parse.
        if (c.current) current = *Url::parse(*c.current);
        EXPECT_EQ(route_url(*site, current, c.route).href(), c.expected);
    }
}

// Every item of the model is run by someone: the menu bar (standard items) or `handle`.
TEST(MenuModel, EveryItemHasItsRunner) {
    // Ids must be unique across all submenus, empty ids are skipped, and is_standard_menu_item
    // must agree with each item's standard flag.
    std::set<std::string_view> seen;
    for (const auto& sub : layout())
        for (const auto& item : sub.items) {
            if (item.id.empty()) continue;
            EXPECT_TRUE(seen.insert(item.id).second) << "twice: " << item.id;
            EXPECT_EQ(platform::is_standard_menu_item(item.id), item.standard) << item.id;
            if (!item.standard) {
                // Each item that is not standard must map to a real action, or no one would run
                // it.
                EXPECT_NE(action_of(item.id), Action::Nothing) << item.id;
            }
        }
    EXPECT_EQ(layout().size(), 7u);
}

// GTK's own parsing of these texts needs a display: see the display tests.
TEST(MenuAccelerators, WrittenAsGtkWritesThem) {
    struct Case {
        const char* given;
        const char* gtk;
    };
    const Case cases[] = {
        {"CmdOrCtrl+,", "<Primary>comma"},          {"CmdOrCtrl+N", "<Primary>n"},
        {"CmdOrCtrl+Shift+N", "<Primary><Shift>n"}, {"CmdOrCtrl+[", "<Primary>bracketleft"},
        {"CmdOrCtrl+]", "<Primary>bracketright"},   {"CmdOrCtrl+0", "<Primary>0"},
        {"CmdOrCtrl+=", "<Primary>equal"},          {"CmdOrCtrl+-", "<Primary>minus"},
        {"CmdOrCtrl++", "<Primary>plus"},           {"F11", "F11"},
    };
    // CmdOrCtrl becomes <Primary>, and Shift is kept in order after it. Punctuation keys become
    // key names and letters go lower case; F11 stays as is, and in CmdOrCtrl++ the last plus is
    // the key.
    for (const auto& c : cases) EXPECT_EQ(platform::gtk_accelerator(c.given), c.gtk) << c.given;
}

}  // namespace
}  // namespace quillomar::menu
