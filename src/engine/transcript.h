// Turning what the engine writes to standard output into one transcript: lines
// trimmed, empty lines and bracketed annotations ("[BLANK_AUDIO]", "(音楽)", ...)
// dropped, the rest joined with no separator. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace koru {

// The next retained line of valid UTF-8 `text` at or after `pos`, trimmed; advances
// `pos` past it. No result when no retained line is left.
std::optional<std::string_view> next_transcript_line(std::string_view text, std::size_t& pos);

// The engine's standard output (raw bytes, decoded lossily) as one transcript text,
// trimmed; may be empty.
std::string transcript_from_output(std::string_view output);

}  // namespace koru
