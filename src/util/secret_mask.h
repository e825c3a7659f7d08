// Masking a secret (the configured API key) out of a text that is about to be shown,
// logged or sent: every run of the text that is a piece of the secret at least
// kSecretPieceMin bytes long (the whole secret when it is shorter) becomes "***".
// A shorter piece cannot identify a key (services show such pieces on purpose, for
// example the first and last four characters). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koru {

inline constexpr std::size_t kSecretPieceMin = 8;
inline constexpr std::string_view kSecretMask = "***";

// `text` with every identifying piece of `secret` replaced by "***". The secret is
// taken as given (callers pass the key as it is sent, that is trimmed); an empty secret
// changes nothing. A mask never cuts a UTF-8 sequence apart.
std::string mask_secret(std::string_view text, std::string_view secret);

// True when `text` holds an identifying piece of `secret`.
bool holds_secret(std::string_view text, std::string_view secret);

}  // namespace koru
