// Sealing small secrets with a SecretKey: AES-256-GCM, a fresh random 96-bit nonce per
// seal, a 128-bit authentication tag. The blob is
//   version byte 0x01 | nonce (12 bytes) | ciphertext | tag (16 bytes)
// with the version byte also authenticated. Used by the data protections; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "secret/secret_key.h"
#include "util/result.h"

namespace koru {

inline constexpr unsigned char kSealVersion = 0x01;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;

Result<std::string> seal_with_key(const SecretKey& key, std::string_view plain);

// Fails (never crashes) on a blob that is short, of another version, altered, or sealed
// with another key. The failure text is for the log only.
Result<std::string> open_with_key(const SecretKey& key, std::string_view blob);

}  // namespace koru
