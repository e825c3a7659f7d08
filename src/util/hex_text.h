// Bytes as lowercase hexadecimal (the "enc:v1:" form of the settings file, key-file
// texts, SHA-256 digests of downloads), and the case-blind comparison of such texts.
// Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koru {

// The bytes as lowercase hexadecimal, two digits each.
std::string hex_lower(std::string_view bytes);
std::string hex_lower(const unsigned char* bytes, std::size_t n);

// True when the two texts are equal, ASCII letters compared without case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace koru
