/*
 * Produces lower-case hex tokens and version-4 UUID strings from OpenSSL's generator, falling back
 * to getrandom, and checks text against that UUID form. Both generators fill a buffer through
 * random_bytes and emit two kHex digits per byte, high nibble first.
 */
#include "core/ids.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/result.hpp"

namespace quillomar::ids {
namespace {

void random_bytes(std::uint8_t* out, std::size_t len) {
    if (RAND_bytes(out, static_cast<int>(len)) == 1) return;
    // OpenSSL could not seed itself; ask the kernel directly.
    std::size_t done = 0;
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop resumes
    // at `done` until all `len` bytes are set; EINTR retries, and any other error throws.
    while (done < len) {
        const ssize_t n = ::getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source: " + last_os_error());
        }
        done += static_cast<std::size_t>(n);
    }
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string random_hex(std::size_t count) {
    std::vector<std::uint8_t> b(count);
    random_bytes(b.data(), b.size());
    std::string out;
    out.reserve(count * 2);
    for (std::uint8_t x : b) {
        out += kHex[x >> 4];
        out += kHex[x & 0x0F];
    }
    return out;
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b.data(), b.size());
    // Keeping the low nibble and forcing 0x4 makes text index 14 always '4'; e.g. 0xA7 becomes
    // 0x47.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 digit groups, so they land at text
        // positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

bool is_uuid_v4(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_at = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_at ? text[i] != '-' : !is_lower_hex(text[i])) return false;
    }
    const char variant = text[19];
    return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace quillomar::ids
