// minisign signatures checked with OpenSSL's Ed25519 and BLAKE2b-512.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <vector>

#include "core/encoding.hpp"
#include "core/utf8.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

namespace quillomar::updater {

namespace fs = std::filesystem;

namespace {

// A key or signature given in its text form starts with this header line; anything else is treated
// as Base64 of that text or of the raw key.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Built from a 42-byte decoded key: the two bytes "Ed", then the 8-byte key id, then the 32-byte
// Ed25519 key.
struct PublicKey {
    std::string key_id;  // 8 bytes
    std::string key;     // 32 bytes
};

struct Signature {
    // True when the algorithm bytes read "ED": the signature then covers the file's BLAKE2b-512
    // digest rather than the file itself.
    bool prehashed = false;
    std::string key_id;           // 8 bytes
    std::string sig;              // 64 bytes
    std::string trusted_comment;  // after "trusted comment: "
    std::string global_sig;       // 64 bytes
};

// Splits on "\n" and drops one trailing "\r" per line; a final newline adds no empty line, so
// "a\r\nb\n" gives ["a", "b"], while empty lines in the middle are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == text.npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// A key or signature file's text: given as such, or Base64 of it (the manifest's and the
// configuration's form).
Result<std::string> file_text(std::string_view given) {
    // Trims before the prefix test, so leading blank lines or spaces do not push the text form
    // into the Base64 branch; a failed decode passes its error on.
    given = utf8::trim_ascii(given);
    if (given.starts_with(kUntrusted)) return std::string(given);
    auto decoded = encoding::base64_decode(given);
    if (!decoded) return fail(decoded.error());
    return std::move(*decoded);
}

Result<PublicKey> read_public_key(std::string_view given) {
    const std::string bad = "the update signing key is not a minisign public key";
    std::string raw;
    // In the text form, the first line is the untrusted comment and the second holds the Base64
    // key.
    if (auto text = file_text(given); text && text->starts_with(kUntrusted)) {
        auto lines = lines_of(*text);
        if (lines.size() < 2) return fail(bad);
        auto key = encoding::base64_decode(utf8::trim_ascii(lines[1]));
        if (!key) return fail(bad);
        raw = std::move(*key);
    } else if (text) {
        raw = std::move(*text);  // the key line alone
    } else {
        // Input that is neither the text form nor valid Base64 gets the same message as a
        // malformed key.
        return fail(bad);
    }
    // 2 algorithm bytes + 8 key id bytes + 32 key bytes = 42.
    if (raw.size() != 42 || !raw.starts_with("Ed")) return fail(bad);
    return PublicKey{raw.substr(2, 8), raw.substr(10, 32)};
}

Result<Signature> read_signature(std::string_view given) {
    const std::string bad = "the update signature is not a minisign signature";
    auto text = file_text(given);
    if (!text || !text->starts_with(kUntrusted)) return fail(bad);
    auto lines = lines_of(*text);
    // Expected layout: the untrusted comment, the Base64 signature, the trusted comment, then the
    // Base64 global signature; lines after the fourth are ignored.
    if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return fail(bad);
    auto sig = encoding::base64_decode(utf8::trim_ascii(lines[1]));
    auto global = encoding::base64_decode(utf8::trim_ascii(lines[3]));
    // 74 = 2 algorithm bytes + 8 key id bytes + 64 signature bytes; the global signature is a bare
    // 64-byte Ed25519 signature.
    if (!sig || !global || sig->size() != 74 || global->size() != 64) return fail(bad);
    Signature s;
    const std::string_view alg = std::string_view(*sig).substr(0, 2);
    if (alg == "ED")
        s.prehashed = true;
    else if (alg != "Ed")
        return fail("the update signature uses an unknown algorithm");
    s.key_id = sig->substr(2, 8);
    s.sig = sig->substr(10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    s.global_sig = std::move(*global);
    return s;
}

// Deleters so the OpenSSL objects are freed on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verify(const PublicKey& pk, std::string_view sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pk.key.data()), pk.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 is verified in one shot with no separate digest; any OpenSSL failure, a bad key
    // included, yields false, which callers report as an invalid signature.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Reads from the descriptor's current offset to end of file in 64 KiB chunks, retrying reads cut
// short by signals; the result is the 64-byte digest the prehashed signature covers.
Result<std::string> blake2b512_of(int fd) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        return fail("BLAKE2b-512 is not available");
    std::vector<char> buf(1 << 16);
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return fail("BLAKE2b-512 failed");
    return std::string(reinterpret_cast<const char*>(md.data()), len);
}

// The legacy form signs the whole file: map it rather than read it into memory.
Result<bool> verify_mapped(int fd, const PublicKey& pk, std::string_view sig) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_os_error());
    // An empty file cannot be mapped, so it is verified directly against an empty message.
    if (st.st_size == 0) return ed25519_verify(pk, sig, {});
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return fail(last_os_error());
    const bool ok =
        ed25519_verify(pk, sig, std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(st.st_size)));
    ::munmap(p, static_cast<std::size_t>(st.st_size));
    return ok;
}

}  // namespace

Result<std::string> verify_file(const fs::path& file, std::string_view signature, std::string_view pubkey) {
    // A key that is blank after trimming means the build has none, which gets its own message
    // rather than a parse error.
    if (utf8::trim_ascii(pubkey).empty()) return fail(std::string(detail::kNoKey));
    auto pk = read_public_key(pubkey);
    if (!pk) return fail(pk.error());
    auto sig = read_signature(signature);
    if (!sig) return fail(sig.error());
    // Key ids are compared before the package is opened, so a key mismatch is reported as such
    // rather than as a bad signature.
    if (sig->key_id != pk->key_id) return fail("the update was signed with another key than this build's");

    UniqueFd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.get() < 0) return fail(last_os_error());
    bool good = false;
    if (sig->prehashed) {
        auto digest = blake2b512_of(f.get());
        if (!digest) return fail(digest.error());
        good = ed25519_verify(*pk, sig->sig, *digest);
    } else {
        auto r = verify_mapped(f.get(), *pk, sig->sig);
        if (!r) return fail(r.error());
        good = *r;
    }
    if (!good) return fail("the update package's signature is not valid");
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // binds that comment to this exact signature.
    if (!ed25519_verify(*pk, sig->global_sig, sig->sig + sig->trusted_comment))
        return fail("the update signature's trusted comment is not valid");
    return std::move(sig->trusted_comment);
}

std::string_view platform_key() { return detail::kPlatform; }

Result<void> verify_package(const fs::path& file, const Offer& offer, std::string_view pubkey) {
    // Without a known platform, nothing is read or verified.
    if (detail::kPlatform.empty()) return fail(std::string(detail::kNoPlatform));
    auto comment = verify_file(file, offer.signature, pubkey);
    if (!comment) return fail(comment.error());
    // The signer names what it signed; a genuine package of another release or another
    // processor must not pass for the one offered.
    const std::string_view c = *comment;
    // The comment must contain exactly two spaces. For example, "quillomar v1.2.0 linux-x86_64"
    // gives first = 9 and second = 16; a third space, or a first word other than "quillomar",
    // fails.
    const auto first = c.find(' '), second = c.find(' ', first == c.npos ? c.npos : first + 1);
    if (first == c.npos || second == c.npos || c.substr(0, first) != "quillomar" || c.find(' ', second + 1) != c.npos)
        return fail("the update package's signed comment does not name its version and platform");
    const std::string_view version = c.substr(first + 1, second - first - 1), platform = c.substr(second + 1);
    // The platform must match exactly, while the version check below ignores one leading "v" on
    // each side. An empty version field fails, since same_version rejects empty text.
    if (platform != detail::kPlatform)
        return fail(fmt::format("the update package is for {}, not for {}", platform, detail::kPlatform));
    if (!detail::same_version(version, offer.version))
        return fail(fmt::format("the update package is version {}, not the offered {}", version, offer.version));
    return {};
}

}  // namespace quillomar::updater
