// The text form of a download's SHA-256: lowercase hexadecimal, compared with an
// expected digest whatever the letter case it was written in. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koru {

// The bytes as lowercase hexadecimal, two digits each.
std::string hex_lower(const unsigned char* bytes, std::size_t n);

// True when the two texts are equal, ASCII letters compared without case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace koru
