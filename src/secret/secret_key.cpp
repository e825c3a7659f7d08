/*
 * Creates SecretKey values from the random source, raw bytes or hex, and clears key material with
 * OPENSSL_cleanse: each SecretKey, copies included, on destruction, and any string passed to
 * wipe().
 */
#include "secret/secret_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "util/hex_text.h"

namespace koru {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<SecretKey> SecretKey::generate() {
    SecretKey key;
    if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1) {
        return Err("乱数を取得できません");
    }
    return key;
}

std::optional<SecretKey> SecretKey::from_bytes(std::string_view bytes) {
    if (bytes.size() != kSize) return std::nullopt;
    SecretKey key;
    std::memcpy(key.bytes_.data(), bytes.data(), kSize);
    return key;
}

std::optional<SecretKey> SecretKey::from_hex(std::string_view hex) {
    if (hex.size() != 2 * kSize) return std::nullopt;
    SecretKey key;
    for (std::size_t i = 0; i < kSize; ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Each digit pair makes one byte, high digit first: "a3" gives 10 * 16 + 3 = 163; any
        // non-hex digit refuses the whole text.
        key.bytes_[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return key;
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string SecretKey::to_hex() const { return hex_lower(bytes_.data(), bytes_.size()); }

// Cleansing comes before clear(), which on its own would leave the old characters in the buffer.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace koru
