/*
 * Implements the fetch_url tool. It checks the address, resolves the host through one AddressBook
 * and asks the user when the net rule judges the host local. It then streams the response into a
 * Sink that keeps at most kFetchLimitBytes. The same AddressBook backs the pin_addresses hook, so
 * each hop connects only to addresses the rule has judged. Text responses are decoded, stripped of
 * HTML when the type names html, and passed to truncate; other types report only size, type and
 * status.
 */
#include "agent_tools/fetch_url.hpp"

#include "agent_tools/agent_tools.hpp"

#include <algorithm>
#include <exception>

#include "core/text.hpp"
#include "core/url.hpp"
#include "i18n/i18n.hpp"

namespace quillomar::agent_tools {

namespace {

// Builds a fresh string and resumes each search just past the match, so text that the replacement
// inserts is never scanned again within the same call.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    out.append(s, pos);
    s = std::move(out);
}

// The header's value, or "" when it holds anything but visible ASCII and tabs.
std::string content_type_of(const http::ResponseHead& head) {
    // A header such as "text/html" followed by a stray control byte yields "", which is_text_type
    // then treats as text.
    auto value = head.header("content-type");
    if (!value) return "";
    for (unsigned char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return "";
    return *value;
}

// The match is by substring, so "application/json", "application/xhtml+xml" and "image/svg+xml"
// all count as text. An empty type, from a missing or rejected header, counts as text too.
bool is_text_type(const std::string& type) {
    return type.starts_with("text/") || type.find("json") != std::string::npos ||
           type.find("xml") != std::string::npos || type.empty();
}

// The URL and scheme are checked before the client, so a bad address is reported even when no
// client is set.
Result<Json> fetch(const std::string& url_text, const std::string& session_id, const FetchSetup& setup) {
    auto url = Url::parse(url_text);
    if (!url) return fail("invalid URL");
    if (url->scheme() != "http" && url->scheme() != "https") return fail("Only http and https URLs can be fetched.");
    if (!setup.client) return fail("fetch_url is not available yet");
    const std::string host = url->host();

    // Look the host up first and judge the addresses too, not only the name.
    AddressBook book(setup.net.resolve);
    // The net rule sees the lookup result even when it failed. A name judged local by its text
    // still asks the user, and the lookup error is reported only after the user allows it.
    const auto first = book.addresses(host);
    const bool local = setup.net.local(host, first);
    if (local) {
        // The NUL byte keeps the session id apart from the "host:" part. An earlier approval under
        // this key covers every URL on the same host in the same session, not just this one.
        const std::string allow_key = session_id + '\0' + "host:" + host;
        // A missing hook counts as not granted. Without an approve hook, every local address is
        // refused.
        const bool granted = setup.approvals.already_allowed && setup.approvals.already_allowed(allow_key);
        if (!granted) {
            const std::string message =
                std::string(
                    i18n::t("The Agent wants to read this address from your Mac (your own computer or network):",
                            "Agent がこの Mac "
                            "からこのアドレスを読み込もうとしています（あなたのコンピュータまたはネットワーク上）:")) +
                "\n\n" + url_text;
            Json card = Json::object();
            card["kind"] = "fetch";
            card["title"] = "Read an address on your network";
            card["url"] = url_text;
            card["allowAlways"] = true;
            const std::string title(i18n::t("Allow this request?", "このリクエストを許可しますか？"));
            const bool yes = setup.approvals.approve &&
                             setup.approvals.approve(session_id, std::move(card), title, message, allow_key);
            if (!yes) return fail("The user declined this request.");
        }
    }
    // Reached only once any approval is settled, so a refused local fetch reports the refusal
    // rather than the lookup error.
    if (!first) return fail("request failed: " + first.error());

    http::Request request;
    request.url = url->href();
    request.send_user_agent = false;
    // Every hop connects only to addresses judged here; a hop to this computer or the local
    // network is followed only to the approved host itself.
    request.pin_addresses = [&](std::string_view hop_host, std::uint16_t) -> Result<std::vector<std::string>> {
        const std::string h = normalized_host(hop_host);
        auto addresses = book.addresses(h);
        // A local hop passes only when the first host was itself local (and so approved) and this
        // hop has the same normalized host. Any other local hop fails the request.
        if (setup.net.local(h, addresses) && !(local && h == host))
            return fail("refused to connect to " + h + ": it is on this computer or the local network");
        return addresses;
    };

    bool got_head = false;
    bool too_large = false;
    int status = 0;
    std::string content_type;
    std::string body;
    http::Sink sink;
    // got_head later separates failures after the response began from connection failures, which
    // get the "request failed: " prefix.
    sink.on_headers = [&](const http::ResponseHead& head) -> Result<void> {
        got_head = true;
        status = head.status;
        content_type = content_type_of(head);
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) {
        // The check runs before the append, so the body never exceeds 5,242,880 bytes. A chunk
        // that would cross the limit stops the stream by returning false, and the partial body is
        // dropped.
        if (body.size() + chunk.size() > kFetchLimitBytes) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto done = setup.client->stream(request, sink);
    // Checked before done, so the size message is reported whatever stream returns after the sink
    // stops it.
    if (too_large) return fail("The response is larger than 5 MB.");
    if (!done) return fail(got_head ? done.error() : "request failed: " + done.error());

    if (!is_text_type(content_type)) {
        Json other = Json::object();
        other["bytes"] = body.size();
        other["content_type"] = content_type;
        other["note"] = "Not text; nothing to show.";
        other["status"] = status;
        return other;
    }
    // The raw body is released before HTML stripping and truncation, so only the decoded copy is
    // held from here on.
    std::string text = utf8_lossy(body);
    body.clear();
    body.shrink_to_fit();
    if (content_type.find("html") != std::string::npos) text = html_to_text(text);
    Json result = truncate(std::move(text));
    result["status"] = status;
    result["content_type"] = content_type;
    result["url"] = url_text;
    return result;
}

}  // namespace

// Only std::exception is caught here; its text becomes an error result with the same prefix as
// other request failures.
Result<Json> fetch_url(const std::string& url, const std::string& session_id, const FetchSetup& setup) {
    try {
        return fetch(url, session_id, setup);
    } catch (const std::exception& e) {
        return fail(std::string("request failed: ") + e.what());
    }
}

// Tag names are searched in the lowercased copy so that "<SCRIPT" matches, and the positions found
// there are used to slice html as well.
std::string html_to_text(std::string_view html) {
    const std::string lower = ascii_lower(html);
    std::string out;
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        if (html[i] != '<') {
            std::size_t next = html.find('<', i);
            if (next == std::string_view::npos) next = n;
            out.append(html.substr(i, next - i));
            i = next;
            continue;
        }
        std::size_t cut = i;
        // The content of these elements is no visible text: skip to their closing tag.
        for (std::string_view name : {"script", "style", "noscript"}) {
            if (std::string_view(lower).substr(cut + 1).starts_with(name)) {
                const std::string closing = "</" + std::string(name);
                if (auto found = lower.find(closing, cut); found != std::string::npos) cut = found;
            }
        }
        const std::size_t gt = html.find('>', cut);
        // A '<' with no later '>' ends the scan, so the text after it is not added.
        if (gt == std::string_view::npos) break;
        // Each tag becomes a blank, so "a<br>b" reads "a b" rather than "ab".
        out += ' ';
        i = gt + 1;
    }
    // Entities are decoded only after all tags are removed, so a decoded "&lt;" is never read as
    // the start of a tag.
    replace_all(out, "&nbsp;", " ");
    replace_all(out, "&amp;", "&");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&#39;", "'");
    std::string joined;
    // Rejoining the pieces with single blanks collapses runs of white space and drops blanks at
    // both ends.
    for (auto piece : text::split_space(out)) {
        if (!joined.empty()) joined += ' ';
        joined.append(piece);
    }
    return joined;
}

}  // namespace quillomar::agent_tools
