// MCP servers of the two agents' configuration files, described without their secrets.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <toml++/toml.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "local_agents/local_agents.hpp"

namespace quillomar::local_agents {

namespace fs = std::filesystem;

namespace {

// The read cap for `config.toml`, 16 MiB, passed to `files::read_file`.
constexpr std::uint64_t kTomlCap = 16ull << 20;
// These words are matched as case-insensitive substrings. For example, "Authorization" matches
// "auth" and "apiKey" matches "key".
constexpr std::array<std::string_view, 5> kSecretWords = {"token", "key", "secret", "password", "auth"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }

// Lower-cases the text in ASCII and reports whether any secret word occurs anywhere in it.
bool has_secret_word(std::string_view text) {
    const std::string lower = ascii_lower(text);
    return std::ranges::any_of(kSecretWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// A token or key given on its own: long, and only letters, digits, ".", "_" and "-".
bool token_like(std::string_view text) {
    return text.size() >= 24 &&
           std::ranges::all_of(text, [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// A character of an HTTP header name.
bool is_tchar(char c) { return is_alnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr); }

// "Authorization: Bearer ..." given as an argument of its own: the header name, else nothing.
std::optional<std::string_view> secret_header_name(std::string_view arg) {
    // For "Authorization: Bearer x" the name "Authorization" holds "auth", so it is returned.
    // "Authorization:" with only blanks after it, "X:y" and ":x" all give nothing.
    const auto colon = arg.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = arg.substr(0, colon);
    if (!std::ranges::all_of(name, is_tchar) || !has_secret_word(name)) return std::nullopt;
    if (utf8::trim_white_space(arg.substr(colon + 1)).empty()) return std::nullopt;
    return name;
}

// Every "scheme://" address inside `text` with its user info, query and fragment masked.
std::string mask_addresses(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    // Each pass copies the text up to and including the next "://" unchanged, then rewrites only
    // the address that follows it.
    for (std::size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
        std::size_t start = sep;
        while (start > pos && is_scheme_char(text[start - 1])) --start;
        while (start < sep && !is_alpha(text[start])) ++start;
        out.append(text.substr(pos, sep + 3 - pos));
        pos = sep + 3;
        // Without a letter before "://", the text is copied as it stands and the search goes on
        // after the separator.
        if (start == sep) continue;  // no scheme before "://"
        std::size_t end = pos;
        while (end < text.size() && !is_blank(text[end])) ++end;
        const std::string_view address = text.substr(pos, end - pos);
        const std::size_t auth_end = std::min(address.find_first_of("/?#"), address.size());
        const std::string_view authority = address.substr(0, auth_end);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            out.append(kMask);
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        const std::string_view rest = address.substr(auth_end);
        const auto query = rest.find('?'), fragment = rest.find('#');
        out.append(rest.substr(0, std::min(query, fragment)));
        // The query is masked only when its '?' comes before any '#'. A '?' inside the fragment is
        // covered by the fragment's mask.
        if (query < fragment) out.append("?").append(kMask);
        if (fragment != std::string_view::npos) out.append("#").append(kMask);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

// The masking rules over a list of words; the word at `program` (if any) is a program name
// and never taken for a bare token.
std::vector<std::string> mask_words(const std::vector<std::string>& words, std::optional<std::size_t> program) {
    std::vector<std::string> out;
    out.reserve(words.size());
    bool mask_next = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& a = words[i];
        if (mask_next) {
            out.emplace_back(kMask);
            mask_next = false;
            continue;
        }
        const bool dash = a.starts_with('-');
        const auto eq = a.find('=');
        const std::string_view name = eq == std::string::npos ? std::string_view{} : std::string_view(a).substr(0, eq);
        std::string r;
        if (!name.empty() && dash && has_secret_word(a)) {
            r = std::string(name) + "=" + std::string(kMask);
        } else if (auto header = dash ? std::nullopt : secret_header_name(a)) {
            r = std::string(*header) + ": " + std::string(kMask);
        } else if (!name.empty() && std::ranges::none_of(name, is_blank) && has_secret_word(name)) {
            r = std::string(name) + "=" + std::string(kMask);
        } else if (dash && has_secret_word(a)) {
            r = a;
            mask_next = true;
        } else if (program != i && token_like(a)) {
            r = std::string(kMask);
        } else {
            r = a;
        }
        // A word that is already the mask skips address masking. Every other result still has its
        // addresses' credentials, queries and fragments masked.
        out.push_back(r == kMask ? std::move(r) : mask_addresses(r));
    }
    return out;
}

// The command line: the command's words with their own spacing, then the arguments, each
// after one blank, masked together so that "--token" at the end of the command hides the
// first argument; trimmed.
std::string command_line(std::string_view command, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::vector<std::string> gaps{""};  // gaps[k] precedes words[k]; the last one trails
    for (std::size_t i = 0; i < command.size();) {
        if (is_blank(command[i])) {
            gaps.back() += command[i++];
            continue;
        }
        std::size_t j = i;
        while (j < command.size() && !is_blank(command[j])) ++j;
        words.emplace_back(command.substr(i, j - i));
        gaps.emplace_back();
        i = j;
    }
    const std::size_t own = words.size();
    words.insert(words.end(), args.begin(), args.end());
    // Index 0 is treated as the program name only when the command has words. Otherwise the first
    // argument may be masked as a token.
    const auto masked = mask_words(words, own > 0 ? std::optional<std::size_t>(0) : std::nullopt);
    std::string line;
    for (std::size_t k = 0; k < own; ++k) line += gaps[k] + masked[k];
    line += gaps[own];
    for (std::size_t k = own; k < masked.size(); ++k) line += " " + masked[k];
    return std::string(utf8::trim_white_space(line));
}

bool ipv4_local(const unsigned char* a) {
    return (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) || a[0] == 10 || a[0] == 127 ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

bool is_local_host(std::string_view host) {
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    const std::string h = ascii_lower(host);
    if (h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local") || h.ends_with(".internal")) return true;
    unsigned char a[16] = {};
    if (::inet_pton(AF_INET, h.c_str(), a) == 1) return ipv4_local(a);
    if (::inet_pton(AF_INET6, h.c_str(), a) == 1) {
        static constexpr unsigned char kZero[16] = {};
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
        if ((a[0] & 0xFE) == 0xFC) return true;                                         // fc00::/7
        if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                         // fe80::/10
        if (std::memcmp(a, kMapped, 12) == 0) return ipv4_local(a + 12);                // ::ffff:a.b.c.d
        return false;
    }
    return false;
}

std::vector<std::string> mask_args(const std::vector<std::string>& args) { return mask_words(args, std::nullopt); }

LocalMcp mcp_entry(App app, std::string_view name, std::optional<std::string_view> url,
                   std::optional<std::string_view> command, const std::vector<std::string>& args, bool secrets) {
    LocalMcp m;
    m.id = std::string(app_name(app)) + ":mcp:" + safe_id(name);
    m.name = std::string(name);
    m.app = app;
    m.has_secrets = secrets;
    m.local_address = true;
    // An address wins over a command when both are given. `local_address` stays true for stdio
    // servers and for addresses that fail to parse, which keep no `url`.
    if (!url) {
        m.transport = "stdio";
        m.command = command_line(command.value_or(""), args);
        return m;
    }
    m.transport = "http";
    auto parsed = Url::parse(*url);
    if (!parsed) return m;
    Url u = std::move(*parsed);
    const bool userinfo = !u.username().empty() || !u.password().empty();
    bool removed = userinfo || u.query().has_value() || u.fragment().has_value();
    u.set_query(std::nullopt);
    u.set_fragment(std::nullopt);
    std::string href = u.href();
    if (userinfo) {
        const std::string creds = u.username() + (u.password().empty() ? "" : ":" + u.password()) + "@";
        const std::string lead = u.scheme() + "://";
        if (href.starts_with(lead + creds)) href = lead + href.substr(lead.size() + creds.size());
    }
    // A key carried in the path ("/mcp/<token>") is hidden like one given as an argument.
    const std::string path = u.path();
    const auto& segments = u.path_segments();
    if (!u.has_opaque_path() && href.ends_with(path) && std::ranges::any_of(segments, token_like)) {
        std::string masked;
        for (const auto& s : segments) masked += "/" + (token_like(s) ? std::string(kMask) : s);
        href = href.substr(0, href.size() - path.size()) + masked;
        removed = true;
    }
    m.url = std::move(href);
    m.has_secrets = secrets || removed;
    // An address with no host, or an empty one, is counted as local.
    m.local_address = !u.has_host() || u.host().empty() || is_local_host(u.host());
    return m;
}

std::vector<LocalMcp> claude_mcp(const Roots& roots) {
    std::vector<LocalMcp> out;
    const auto doc = read_json(roots.claude_json);
    if (!doc || !doc->is_object()) return out;
    const auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object()) return out;
    const auto text = [](const Json& v, const char* key) -> std::optional<std::string_view> {
        if (!v.is_object()) return std::nullopt;
        const auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    };
    const auto filled = [](const Json& v, const char* key) {
        if (!v.is_object()) return false;
        const auto it = v.find(key);
        return it != v.end() && it->is_object() && !it->empty();
    };
    // Entries that are not objects still give a stdio record with an empty command. Args that are
    // not strings are skipped, and only non-empty "headers" or "env" objects mark secrets.
    for (const auto& [name, value] : servers->items()) {
        std::vector<std::string> args;
        if (value.is_object())
            if (const auto a = value.find("args"); a != value.end() && a->is_array())
                for (const auto& e : *a)
                    if (e.is_string()) args.push_back(e.get<std::string>());
        const bool secrets = filled(value, "headers") || filled(value, "env");
        out.push_back(mcp_entry(App::claude, name, text(value, "url"), text(value, "command"), args, secrets));
    }
    return out;
}

std::vector<LocalMcp> codex_mcp(const Roots& roots) {
    std::vector<LocalMcp> out;
    const auto text = files::read_file(roots.codex_dir / "config.toml", kTomlCap);
    // A file that cannot be read within the cap, or is not valid UTF-8, gives no servers, as does
    // a TOML parse error.
    if (!text || !is_valid_utf8(*text)) return out;
    toml::table doc;
    try {
        doc = toml::parse(std::string_view(*text));
    } catch (const toml::parse_error&) {
        return out;
    }
    const auto* servers = doc.get_as<toml::table>("mcp_servers");
    if (!servers) return out;
    for (const auto& [key, node] : *servers) {
        const auto* t = node.as_table();
        if (!t) continue;
        // Only an explicit `enabled = false` skips a server. Servers without the key count as
        // enabled.
        if (const auto* enabled = t->get_as<bool>("enabled"); enabled && !enabled->get()) continue;
        std::vector<std::string> args;
        if (const auto* a = t->get_as<toml::array>("args"))
            for (const auto& e : *a)
                if (const auto* s = e.as_string()) args.push_back(s->get());
        const auto filled = [&](const char* k) {
            const auto* sub = t->get_as<toml::table>(k);
            return sub && !sub->empty();
        };
        const bool secrets = filled("env") || filled("http_headers") || filled("env_http_headers") ||
                             t->contains("bearer_token_env_var");
        const auto str = [&](const char* k) -> std::optional<std::string_view> {
            const auto* s = t->get_as<std::string>(k);
            return s ? std::optional<std::string_view>(s->get()) : std::nullopt;
        };
        out.push_back(mcp_entry(App::codex, key.str(), str("url"), str("command"), args, secrets));
    }
    return out;
}

}  // namespace quillomar::local_agents
