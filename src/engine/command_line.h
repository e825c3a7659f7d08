// The engine's command line built from the settings: the user dictionary turned into
// the engine's initial prompt (at most 500 characters), the thread count and the
// exact argument list. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace koru {

inline constexpr std::size_t kPromptMaxScalars = 500;

// The dictionary's words: split at line feed, carriage return, ",", "、" and "，",
// each piece trimmed, empty pieces dropped; in order, duplicates kept.
std::vector<std::string> split_dictionary_words(std::string_view dictionary);

// The words joined with "、" while the prompt's characters plus the next word's plus
// one stay within 500; the first word that does not fit ends the prompt.
std::string dictionary_prompt(std::string_view dictionary);

// Threads for the engine: logical processors minus two, at least one; a report of 0
// processors counts as 4.
unsigned engine_thread_count(unsigned logical_processors);

// The logical processor count the system reports (0 when it does not know).
unsigned logical_processor_count();

// The arguments after the program itself, in the engine's order:
// -m MODEL -f WAV -nt -np -t N -bs 1 -l LANGUAGE [--prompt PROMPT].
// "-l" is always given, "auto" included: without it the engine assumes English.
std::vector<std::string> whisper_arguments(const std::filesystem::path& model, const std::filesystem::path& wav,
                                           const Settings& settings, unsigned logical_processors);

}  // namespace koru
