/*
 * Builds a throwaway certificate authority and a server certificate it signs, using OpenSSL, and
 * writes them as PEM files. make_test_certs makes two P-256 keys. make_cert first produces the
 * self-signed authority, then the server certificate issued by it, and write_pem stores each one;
 * the first failing step ends the call with a Result error. test_certs wraps this in one
 * process-wide holder: call_once makes the folder and files on first use, and the holder's
 * destructor removes the folder during static destruction. KeyFree and CertFree let unique_ptr
 * release the OpenSSL objects on every return path.
 */
#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quillomar::test {

namespace {

// Deleter for Key, so a key is freed through EVP_PKEY_free on every exit, early failure returns
// included; CertFree does the same for certificates.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// EVP_EC_gen gives null on failure, which yields an empty Key that make_test_certs checks before
// it makes any certificate.
Key new_key() { return Key(EVP_EC_gen("P-256")); }

// Builds one X.509v3 extension from its text form and appends it to cert; false when the text
// cannot be parsed or the add fails. Both issuer and cert are set in the context because "hash"
// and "keyid:always" take their values from those certificates' keys.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // Index -1 appends at the end; the local extension is freed here whether or not the add
    // succeeded.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    X509* c = cert.get();
    // Version value 2 is X.509 v3, the version that carries extensions.
    bool ok = X509_set_version(c, 2) == 1;
    ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1;
    // Validity runs from one hour before now to 24 hours after, so a little clock difference
    // cannot make the certificate not yet valid.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(c, key) == 1;
    X509_NAME* name = X509_get_subject_name(c);
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Quillomar tests"), -1, -1, 0) == 1;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                          -1, -1, 0) == 1;
    // With no issuer, the certificate is its own signer: its issuer name equals its subject, and
    // key identifiers come from itself.
    X509* signer = issuer ? issuer : c;
    ok = ok && X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1;
    if (is_ca) {
        ok = ok && add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && add_ext(c, signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_ext(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && add_ext(c, signer, NID_ext_key_usage, "serverAuth");
        ok = ok && add_ext(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        ok = ok && add_ext(c, signer, NID_subject_key_identifier, "hash");
        ok = ok && add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes after every field and extension, because the signature covers them all.
    ok = ok && X509_sign(c, issuer_key, EVP_sha256()) > 0;
    if (!ok) return nullptr;
    return cert;
}

// Writes exactly one PEM object: the certificate when cert is non-null, otherwise the private key
// with no cipher. A failed fclose also counts as a failure, since buffered bytes may not have
// reached the file.
Result<void> write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(fmt::format("cannot write {}: {}", path.string(), last_os_error()));
    const bool ok =
        cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) return fail(fmt::format("cannot write {}", path.string()));
    return {};
}

}  // namespace

Result<TestCerts> make_test_certs(const std::filesystem::path& dir) {
    Key ca_key = new_key();
    Key server_key = new_key();
    if (!ca_key || !server_key) return fail("cannot make test keys");
    // Serial numbers differ between runs so that no verifier mixes up two test authorities.
    const long serial = static_cast<long>(::getpid()) * 1000 + static_cast<long>(std::rand() % 1000);
    Cert ca = make_cert(ca_key.get(), "Quillomar test authority", serial, nullptr, ca_key.get(), true);
    if (!ca) return fail("cannot make the test authority");
    Cert server = make_cert(server_key.get(), "127.0.0.1", serial + 1, ca.get(), ca_key.get(), false);
    if (!server) return fail("cannot make the test server certificate");

    // Field order matches TestCerts: authority, server certificate, then key.
    TestCerts out{dir / "test-ca.pem", dir / "server-cert.pem", dir / "server-key.pem"};
    if (auto r = write_pem(out.ca_file, ca.get(), nullptr); !r) return fail(r.error());
    if (auto r = write_pem(out.cert_file, server.get(), nullptr); !r) return fail(r.error());
    if (auto r = write_pem(out.key_file, nullptr, server_key.get()); !r) return fail(r.error());
    return out;
}

const TestCerts& test_certs() {
    struct Holder {
        std::filesystem::path dir;
        TestCerts certs;
        ~Holder() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    };
    // Function-local statics live until exit, so the returned reference stays valid for every
    // caller.
    static Holder holder;
    static std::once_flag once;
    // If the lambda throws, call_once does not mark the flag as done, so a later call tries again.
    std::call_once(once, [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-certs-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot make a folder for test certificates: " + last_os_error());
        // dir is set before the files are made, so the holder still removes the folder at exit
        // when make_test_certs fails.
        holder.dir = tmpl;
        auto certs = make_test_certs(holder.dir);
        if (!certs) throw std::runtime_error(certs.error());
        holder.certs = *certs;
    });
    return holder.certs;
}

}  // namespace quillomar::test
