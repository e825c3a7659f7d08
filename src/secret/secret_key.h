// SecretKey: the 256-bit key that seals the API key, held in memory only as long as a
// protection call needs it and wiped when it goes. Made by the key stores (the keyring
// or the key file); used by the sealing. Any thread; a value type.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace koru {

class SecretKey {
public:
    static constexpr std::size_t kSize = 32;

    // A fresh key from the system's random source.
    static Result<SecretKey> generate();
    // Exactly kSize raw bytes; nullopt otherwise.
    static std::optional<SecretKey> from_bytes(std::string_view bytes);
    // Exactly 2 * kSize hexadecimal digits; nullopt otherwise.
    static std::optional<SecretKey> from_hex(std::string_view hex);

    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;
    ~SecretKey();

    const unsigned char* data() const { return bytes_.data(); }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    // Lowercase hex; the caller wipes the text with wipe() when done.
    std::string to_hex() const;

private:
    SecretKey() = default;
    std::array<unsigned char, kSize> bytes_{};
};

// Overwrites the text's bytes (key material on its way out of scope).
void wipe(std::string& text);

}  // namespace koru
