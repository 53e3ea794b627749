/*
 * Decompresses entries of the compiled-in asset table and maps request paths of the application
 * page scheme onto them. `serve_path` turns the path into a key with `key_for_path`, then tries
 * fallback candidates through `lookup`, which scans the table for an exact key and decodes that
 * entry's Brotli stream with `decompress`. The media type comes from the candidate that answered,
 * not from the request. Nothing is cached, so every request decodes its entry again.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include "core/url.hpp"

#include <memory>

namespace quillomar::assets {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// The output buffer starts at the compressed size (at least 1 byte) and doubles whenever the
// decoder reports it is full. For example, a 1000-byte stream that inflates to 5000 bytes passes
// through buffers of 1000, 2000, 4000 and 8000 bytes and is then cut to 5000. Input that ends
// before the stream does reports "needs more input", which falls through to the refusal at the
// end.
std::optional<std::string> decompress(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;
    std::string out(size > 0 ? size : 1, '\0');
    std::size_t written = 0;
    const std::uint8_t* next_in = data;
    std::size_t avail_in = size;
    for (;;) {
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
        std::size_t avail_out = out.size() - written;
        const auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder advances `next_out` itself, so the running total is read back from the space
        // it left.
        written = out.size() - avail_out;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the entry is not what was stored.
            if (avail_in != 0) return std::nullopt;
            out.resize(written);
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            // The resize keeps the bytes decoded so far. `next_out` is rebuilt from `out.data()`
            // at the top of the loop because the resize may move the buffer.
            out.resize(out.size() * 2);
            continue;
        }
        return std::nullopt;  // truncated or corrupt
    }
}

}  // namespace

std::optional<std::string> lookup(std::span<const Entry> entries, std::string_view key) {
    for (const auto& e : entries) {
        if (e.key == key) return decompress(e.data, e.size);
    }
    return std::nullopt;
}

std::optional<std::string> lookup(std::string_view key) { return lookup(table(), key); }

// For example, "/docs%20x/" loses its slash to give "/docs%20x", decodes to "/docs x", loses its
// leading slash and gets it back as "/docs x". A bare "/" becomes "", then "index.html", then
// "/index.html".
std::string key_for_path(std::string_view url_path) {
    std::string_view path = url_path;
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (decoded.starts_with('/')) decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    if (!decoded.starts_with('/')) decoded.insert(0, 1, '/');
    return decoded;
}

std::string_view media_type(std::string_view key) {
    // The pages declare their own UTF-8 charset, so the bare type is enough for WebKit.
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

std::optional<Served> serve_path(std::span<const Entry> entries, std::string_view url_path) {
    const std::string key = key_for_path(url_path);
    // For the key "/about" the order is "/about", "/about.html", "/about/index.html" and then
    // "/index.html". The first entry that exists and decodes wins.
    for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto bytes = lookup(entries, candidate)) {
            // Taken from the candidate, so "/about" answered by "/about.html" is served as
            // text/html.
            std::string type(media_type(candidate));
            return Served{std::move(candidate), std::move(*bytes), std::move(type)};
        }
    }
    return std::nullopt;
}

std::optional<Served> serve_path(std::string_view url_path) { return serve_path(table(), url_path); }

}  // namespace quillomar::assets
