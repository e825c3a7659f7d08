// Unicode helpers on UTF-8 text: trimming with the White_Space set, counting and
// cutting by Unicode scalar values, validation and lossy decoding.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koru {

// True for the characters of Unicode's White_Space property (U+3000 and U+00A0 included).
bool is_unicode_white_space(char32_t c);

// The text without White_Space characters at either end. Invalid UTF-8 is never trimmed away.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The first `n` scalar values of valid UTF-8 text (all of it when it is shorter).
std::string_view take_scalars(std::string_view text, std::size_t n);

// Decodes one scalar value at `pos` of valid UTF-8 text and advances `pos` past it.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace koru
