// The compiled-in application configuration, the package information and the set-up that the
// shell hands to the framework layer at start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/acl.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/semver.hpp"

namespace quillomar::config {

inline constexpr std::string_view kProductName = "Quillomar";
inline constexpr std::string_view kDeepLinkScheme = "quillomar";
inline constexpr std::string_view kPackageName = "quillomar-rorovad";
inline constexpr std::string_view kDescription = "Quillomar Mac client";

struct AppSection {
    std::vector<std::string> windows;  // none: the shell opens every window itself
    bool tray_icon = false;
    bool with_global_page_api = false;
    bool macos_private_api = false;
    bool linux_app_id = false;
};

struct SecuritySection {
    std::optional<std::string> content_security_policy;      // none
    std::optional<std::string> dev_content_security_policy;  // none
    std::map<std::string, std::string> extra_headers;        // none
    bool freeze_prototype = false;
    bool asset_protocol = false;
    std::vector<std::string> asset_protocol_scope;  // empty
    bool isolation_pattern = false;
    std::vector<std::string> inline_capabilities;  // none: all come from the files
};

struct BuildSection {
    std::string frontend_dist;           // pages folder, relative to the configuration folder
    std::optional<std::string> dev_url;  // none
};

struct BundleSection {
    bool active = true;
    std::vector<std::string> icons;  // relative to the configuration folder
};

struct AppConfig {
    std::string product_name;
    std::string version;     // the text; the package information holds it parsed
    std::string identifier;  // bundle identifier
    AppSection app;
    SecuritySection security;
    BuildSection build;
    BundleSection bundle;
    // Facility settings: "deep-link" ({"rorovad": {"schemes": [...]}}) and "updater"
    // ({"endpoints": [...], "pubkey": "..."}).
    std::map<std::string, Json> plugins;
};

struct PackageInfo {
    std::string name;
    semver::Version version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

// A constant RGBA image (4 bytes a pixel).
struct Image {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

// What the asset module hands over. The table stays opaque here: its type belongs to that
// module and the set-up only carries it to the framework layer.
struct EmbeddedAssets {
    const void* table = nullptr;
    Image default_window_icon;  // 32 x 32
};

// What the program starts with: its configuration, package, assets and command authority.
struct AppSetup {
    AppConfig config;
    PackageInfo package;
    EmbeddedAssets assets;
    std::optional<Image> app_icon;  // none
    acl::CommandAuthority authority;
    std::vector<std::string> facility_page_scripts;  // none
};

// Everything the build step reads; `compiled_inputs()` gives the values built into the program.
struct SetupInputs {
    std::string version_text;
    std::string bundle_id;
    std::string maker;
    std::string update_endpoint;
    std::string updater_pubkey;
    std::vector<std::string> capability_files;  // JSON texts
};
SetupInputs compiled_inputs();

// Builds the set-up from `inputs`. A value that does not parse gives
// "called `Result::unwrap()` on an `Err` value: " followed by the parser's account.
Result<AppSetup> build_setup(const SetupInputs& inputs, EmbeddedAssets assets);

// The build step of the shell's start-up, over the compiled-in values.
Result<AppSetup> run_inner(EmbeddedAssets assets);

// For the set-up thread: the set-up, or one line on standard error and the end of
// the process with exit status 101.
AppSetup build_setup_or_exit(const SetupInputs& inputs, EmbeddedAssets assets);
AppSetup run_inner_or_exit(EmbeddedAssets assets);

// Host of the service origin (without "www."), as the remote capability patterns name it.
std::string_view service_host();

// The capability that the shell adds at run time in local development only.
std::string_view dev_local_bridge_capability();

}  // namespace quillomar::config
