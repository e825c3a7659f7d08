// The SHA-256 of some bytes as lowercase hexadecimal, the form in which downloads and
// the shipped engine are checked. For tests on any thread.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "util/hex_text.h"

namespace koru::testing {

inline std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return hex_lower(md, n);
}

}  // namespace koru::testing
