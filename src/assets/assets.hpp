// The files the program carries compiled in (the two local pages and their pictures),
// each stored as one Brotli stream, and the default window icon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillomar::assets {

// One entry of the asset table: the key ("/" + path inside pages/) and its Brotli stream.
struct Entry {
    std::string_view key;
    const std::uint8_t* data;
    std::size_t size;
};

// The compiled-in table, generated at build time from pages/. Constant; read from any thread.
std::span<const Entry> table();

// The file's bytes, decompressed, for a key that matches an entry exactly
// (case and the leading "/" included); nothing for an unknown key or a stream
// that does not decode to its end.
std::optional<std::string> lookup(std::string_view key);
std::optional<std::string> lookup(std::span<const Entry> entries, std::string_view key);

// What the application page scheme answers for one request.
struct Served {
    std::string key;         // the entry that answered, e.g. "/index.html"
    std::string bytes;       // the whole file
    std::string media_type;  // "text/html", "image/png", else "application/octet-stream"
};

// Maps a request path of the application page scheme to a key and answers it:
// one trailing "/" dropped, percent-escapes decoded, one leading "/" taken off,
// empty -> "index.html", "/" put in front; then the candidates key, key + ".html",
// key + "/index.html" and "/index.html" in turn. With the compiled-in table every
// path gets an answer (at worst the startup page).
std::optional<Served> serve_path(std::string_view url_path);
std::optional<Served> serve_path(std::span<const Entry> entries, std::string_view url_path);

// The key that a request path maps to, before any fallback candidate.
std::string key_for_path(std::string_view url_path);

// Media type of a key, by its extension.
std::string_view media_type(std::string_view key);

// The default window icon: RGBA, rows top to bottom, width * height * 4 bytes.
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width;
    std::uint32_t height;
};
Icon default_icon();

}  // namespace quillomar::assets
