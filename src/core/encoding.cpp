/*
 * Encodes and strictly decodes standard padded Base64, formats bytes as lower-case hex, and hashes
 * with SHA-256 through OpenSSL's EVP digest interface. Sha256 keeps its EVP context in a private
 * Ctx owned by a unique_ptr, whose destructor frees it. finish_hex reads the digest, then
 * reinitialises the same context so the object can hash again; sha256_hex is the one-shot form of
 * update followed by finish_hex.
 */
#include "core/encoding.hpp"

#include <openssl/evp.h>

#include <array>
#include <fmt/format.h>
#include <new>
#include <stdexcept>

namespace quillomar::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes takes four characters: 5 bytes reserve (7 / 3) * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, written as four 6-bit alphabet indexes from the high end.
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte fills one sextet and two bits of the next, the rest zero, then two "=":
    // the byte 0x41 gives "QQ==".
    if (rest == 1) {
        const unsigned v = byte(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail(fmt::format("invalid Base64: length {} is not a multiple of 4", text.size()));
    std::size_t pad = 0;
    // Only trailing "=" count as padding; any other "=" reaches the loop and is reported with its
    // offset: "Q===" has pad 2 and fails at offset 1.
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_len = text.size() - pad;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        const int v = sextet(text[i]);
        if (v < 0) {
            if (text[i] == '=') return fail(fmt::format("invalid Base64: padding at offset {}", i));
            return fail(fmt::format("invalid Base64: character at offset {}", i));
        }
        // The mask keeps only the last 24 bits, which is enough because at most 13 are pending at
        // once, and keeps the shift from growing without end.
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Each time 8 bits are pending, the oldest 8 are written out and the rest stay in acc.
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // One or two padding characters leave 4 or 2 bits over; they must be zero so that each
    // byte string has exactly one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail(fmt::format("invalid Base64: non-zero trailing bits at offset {}", data_len - 1));
    return out;
}

// Owns the EVP digest context; the destructor frees it when Sha256 goes.
struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {
void init_ctx(EVP_MD_CTX* md) {
    if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
}
}  // namespace

// A failed allocation throws bad_alloc, and a digest that cannot be set up throws runtime_error.
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md = EVP_MD_CTX_new();
    if (ctx_->md == nullptr) throw std::bad_alloc();
    init_ctx(ctx_->md);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_->md, digest.data(), &len);
    // Reinitialising after finalising lets the same object start a new hash.
    init_ctx(ctx_->md);
    // For SHA-256, len is 32, which gives 64 hex digits.
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: the byte 0xAB gives "ab".
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace quillomar::encoding
