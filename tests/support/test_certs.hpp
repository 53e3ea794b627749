// A certificate authority and a server certificate made at test time, so that tests run a
// real TLS server on 127.0.0.1 without any key material in the source tree.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace quillomar::test {

struct TestCerts {
    std::filesystem::path ca_file;    // PEM: the test authority's certificate
    std::filesystem::path cert_file;  // PEM: server certificate for 127.0.0.1 and localhost, signed by the authority
    std::filesystem::path key_file;   // PEM: the server certificate's private key
};

// Makes a new authority and server certificate (P-256 keys, valid from an hour ago for a
// day) and writes the three files into `dir`, which must exist.
Result<TestCerts> make_test_certs(const std::filesystem::path& dir);

// One set per process in a private temporary folder that is removed at exit. Throws when
// the certificates cannot be made.
const TestCerts& test_certs();

}  // namespace quillomar::test
