// Masking a secret (the configured API key) out of a text that is about to be shown,
// logged, typed or sent. Only the key itself goes: every whole occurrence of it, as
// it is and in the forms a service writes it back in (URL-encoded, JSON-escaped, in
// any mix and either case of hexadecimal digits), becomes "***". The words around it
// never change, so a key that is also an ordinary word ("none", "dummy", a placeholder
// for a service that needs no key) is handled with care:
//   - a key shorter than kWholeKeyMin bytes is masked only where it stands as a whole
//     token (no ASCII letter, digit, "-" or "_" on either side), and never in a reply
//     that is typed;
//   - a reply that is typed and stored changes only where a whole key of kWholeKeyMin
//     bytes or more occurs in it, exactly as it was sent.
// In error texts, the diagnostics and reports (never in a reply) also:
//   - a key of kWholeKeyMin bytes or more in any letter case;
//   - a Base64 word whose bytes hold the key (a long key anywhere in them; a short one
//     as all of them, or as the whole name or password of "<name>:<password>", the
//     credential of a Basic header, whatever the name);
//   - in a text cut at its end, the piece of a key of kCutKeyMin bytes or more that the
//     cut left there.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koru {

inline constexpr std::size_t kWholeKeyMin = 16;
inline constexpr std::size_t kCutKeyMin = 8;
inline constexpr std::string_view kSecretMask = "***";

// For error texts, diagnostics and problem reports: every occurrence of `secret` in any
// of its forms, and every Base64 word that holds it, replaced by "***" (a short secret
// only as a whole token, or as a whole Base64 word or half of its credential). The secret is
// taken as given (callers pass the key as it is sent, that is trimmed); an empty secret
// changes nothing.
std::string mask_secret(std::string_view text, std::string_view secret);

// For an error text that was cut at its end (the first characters of a longer text):
// as mask_secret, and when the cut fell inside a key of kCutKeyMin bytes or more, the
// piece of the key left at the end becomes "***" too, unless that piece is no more than
// the key's public prefix (a shorter key's piece only where the key would stand as a
// token). So does a Base64 word cut there whose bytes end in four bytes or more of the
// key's start, beyond its public prefix.
std::string mask_secret_cut_at_end(std::string_view text, std::string_view secret);

// For a reply that is typed and stored: only whole occurrences (in any form) of a
// secret of kWholeKeyMin bytes or more; a shorter secret changes nothing.
std::string mask_secret_in_reply(std::string_view text, std::string_view secret);

// True when mask_secret would change `text`.
bool holds_secret(std::string_view text, std::string_view secret);

// The part at the start of a key that names its kind and is printed in every manual,
// so that it identifies nobody: up to three short lower-case segments each ending in
// "-" or "_" ("sk-", "sk-proj-", "sk-ant-api03-", "gsk_"), or Google's "AIza". Empty
// when the key has none.
std::string_view public_key_prefix(std::string_view secret);

}  // namespace koru
