// Base64 (standard alphabet, "=" padded) and SHA-256 as lower-case hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillomar::encoding {

std::string base64_encode(std::string_view bytes);

// Strict: the standard alphabet only, no white space, length a multiple of 4, padding only
// at the end and only where needed, unused bits of the last character zero. Anything else
// is an error naming what is wrong.
Result<std::string> base64_decode(std::string_view text);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for hashing a file block by block.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far, as lower-case hex. The hasher then starts over.
    std::string finish_hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);

}  // namespace quillomar::encoding
