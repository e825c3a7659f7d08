#include "engine/command_line.h"

#include <array>
#include <thread>

#include "util/unicode.h"

namespace koru {
namespace {

// Length of the separator starting at `pos`, or 0: line feed, carriage return, ",",
// "、" (U+3001) and "，" (U+FF0C). UTF-8 is self-synchronising, so a byte search
// never finds a separator inside another character.
std::size_t separator_at(std::string_view text, std::size_t pos) {
    static constexpr std::array<std::string_view, 5> separators = {"\n", "\r", ",", "\xE3\x80\x81", "\xEF\xBC\x8C"};
    for (std::string_view sep : separators) {
        if (text.substr(pos, sep.size()) == sep) return sep.size();
    }
    return 0;
}

}  // namespace

std::vector<std::string> split_dictionary_words(std::string_view dictionary) {
    // Character counts below need valid UTF-8; a broken byte becomes U+FFFD.
    const std::string text = is_valid_utf8(dictionary) ? std::string(dictionary) : utf8_lossy(dictionary);
    std::vector<std::string> words;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
        std::string_view word = trim_unicode(std::string_view(text).substr(start, end - start));
        if (!word.empty()) words.emplace_back(word);
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t sep = separator_at(text, pos);
        if (sep == 0) {
            ++pos;
            continue;
        }
        take(pos);
        pos += sep;
        start = pos;
    }
    take(text.size());
    return words;
}

std::string dictionary_prompt(std::string_view dictionary) {
    std::string prompt;
    std::size_t prompt_chars = 0;
    for (const std::string& word : split_dictionary_words(dictionary)) {
        const std::size_t word_chars = count_scalars(word);
        // The separator counts even before the first word.
        if (prompt_chars + word_chars + 1 > kPromptMaxScalars) break;
        if (!prompt.empty()) {
            prompt += "\xE3\x80\x81";  // 、
            prompt_chars += 1;
        }
        prompt += word;
        prompt_chars += word_chars;
    }
    return prompt;
}

unsigned engine_thread_count(unsigned logical_processors) {
    const unsigned n = logical_processors == 0 ? 4 : logical_processors;
    return n > 3 ? n - 2 : 1;
}

unsigned logical_processor_count() { return std::thread::hardware_concurrency(); }

std::vector<std::string> whisper_arguments(const std::filesystem::path& model, const std::filesystem::path& wav,
                                           const Settings& settings, unsigned logical_processors) {
    std::vector<std::string> args = {
        "-m", model.string(), "-f", wav.string(), "-nt", "-np",
        "-t", std::to_string(engine_thread_count(logical_processors)),
        "-bs", "1",
        // Always given, "auto" too: with no "-l" the engine assumes English, so the
        // automatic detection the user chose would never happen.
        "-l", settings.language,
    };
    std::string prompt = dictionary_prompt(settings.dictionary);
    if (!prompt.empty()) {
        args.emplace_back("--prompt");
        args.push_back(std::move(prompt));
    }
    return args;
}

}  // namespace koru
