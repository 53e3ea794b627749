/*
 * Turns the compiled-in settings and capability texts into the set-up the shell starts with.
 * compiled_inputs gathers the values. build_setup fills the fixed configuration, parses the
 * version, then parses each capability file in order and resolves them all into the command
 * authority over the built-in manifests. Every failure returns the unwrap-style text, which the
 * _or_exit wrappers print before ending the process with status 101. The file also renders, once,
 * the development capability that lets local sites call the page commands.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "config/commands.hpp"
#include "config/compiled.hpp"

namespace quillomar::config {

namespace {

// A compiled-in value that does not parse ends the start; the wording is the one the shell's
// start-up reports.
std::unexpected<std::string> unwrap_failure(const std::string& account) {
    return fail("called `Result::unwrap()` on an `Err` value: " + account);
}

// The local-development capability: a local site gets the page object's commands, as the
// service's origin has them, and the window's drag strip; the window grants follow the two
// link commands, where they were first added.
std::string dev_local_bridge_text() {
    constexpr std::size_t kLinkCommands = 2;
    OrderedJson permissions = OrderedJson::array();
    for (std::size_t i = 0; i < std::size(ipc::kSiteCommands); ++i) {
        // The two window grants go in just before the site command at index 2, so the list reads
        // link commands, then window grants, then the rest; with two or fewer site commands they
        // are never added.
        if (i == kLinkCommands)
            for (const char* grant : {"core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize"})
                permissions.push_back(grant);
        permissions.push_back(allow_identifier(ipc::kSiteCommands[i].name));
    }
    OrderedJson capability;
    capability["identifier"] = "dev-local-bridge";
    capability["description"] =
        "Development builds only: a local site may use the bridge. Added at runtime, never bundled into the default "
        "capability set.";
    capability["windows"] = {"main", "window-*"};
    // The ":*" port accepts any port, so a development server on any port of either loopback
    // address matches, on every path.
    capability["remote"] = {{"urls", {"http://localhost:*/*", "http://127.0.0.1:*/*"}}};
    capability["permissions"] = std::move(permissions);
    return dump_pretty(capability);
}

AppConfig make_config(const SetupInputs& in) {
    AppConfig c;
    c.product_name = std::string(kProductName);
    c.version = in.version_text;
    c.identifier = in.bundle_id;
    c.build.frontend_dist = "../pages";
    c.bundle.active = true;
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.png"};
    c.plugins["deep-link"] = Json{{"rorovad", Json{{"schemes", Json::array({std::string(kDeepLinkScheme)})}}}};
    // A build without an updater key passes an empty string here.
    c.plugins["updater"] = Json{{"endpoints", Json::array({in.update_endpoint})}, {"pubkey", in.updater_pubkey}};
    return c;
}

}  // namespace

SetupInputs compiled_inputs() {
    SetupInputs in;
    in.version_text = std::string(compiled::version());
    in.bundle_id = QUILLOMAR_BUNDLE_ID;
    in.maker = std::string(compiled::maker());
    in.update_endpoint = std::string(compiled::update_endpoint());
    in.updater_pubkey = std::string(compiled::updater_pubkey());
    // Kept in file-name order, which is the order build_setup parses and merges them in.
    for (const auto& file : compiled::capability_files()) in.capability_files.emplace_back(file.text);
    return in;
}

Result<AppSetup> build_setup(const SetupInputs& inputs, EmbeddedAssets assets) {
    AppConfig config = make_config(inputs);

    auto version = semver::parse(inputs.version_text);
    // A bad version text ends the set-up before any capability file is looked at.
    if (!version) return unwrap_failure(version.error());
    PackageInfo package{std::string(kProductName),
                        std::move(*version),
                        {inputs.maker},
                        std::string(kDescription),
                        std::string(kPackageName)};

    acl::Manifests manifests = acl::builtin_manifests();

    std::vector<acl::Capability> capabilities;
    // The capabilities of all files go into one list; the first file that fails to parse returns
    // at once, so no authority is built.
    for (const auto& text : inputs.capability_files) {
        auto parsed = acl::parse_capability_file(text);
        if (!parsed) return unwrap_failure(parsed.error());
        for (auto& cap : *parsed) capabilities.push_back(std::move(cap));
    }
    // build keeps only the capabilities that apply on Linux and resolves them in identifier order,
    // not file order.
    auto authority = acl::CommandAuthority::build(std::move(manifests), std::move(capabilities));
    if (!authority) return unwrap_failure(authority.error());

    return AppSetup{std::move(config), std::move(package), assets, std::nullopt, std::move(*authority), {}};
}

Result<AppSetup> run_inner(EmbeddedAssets assets) { return build_setup(compiled_inputs(), assets); }

AppSetup build_setup_or_exit(const SetupInputs& inputs, EmbeddedAssets assets) {
    auto context = build_setup(inputs, assets);
    if (!context) {
        std::fprintf(stderr, "the generated context panicked during creation: %s\n", context.error().c_str());
        // Flushed by hand because _Exit skips the stdio flushing that a normal exit would do.
        std::fflush(stderr);
        // Other threads may be running; skip static destructors and exit handlers.
        std::_Exit(101);
    }
    return std::move(*context);
}

AppSetup run_inner_or_exit(EmbeddedAssets assets) { return build_setup_or_exit(compiled_inputs(), assets); }

std::string_view service_host() { return compiled::service_host(); }

std::string_view dev_local_bridge_capability() {
    // Rendered on the first call and kept for the life of the process, so the returned view never
    // dangles; this initialisation is thread-safe.
    static const std::string text = dev_local_bridge_text();
    return text;
}

}  // namespace quillomar::config
