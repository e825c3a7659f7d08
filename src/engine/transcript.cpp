#include "engine/transcript.h"

#include "util/unicode.h"

namespace koru {
namespace {

char32_t last_scalar(std::string_view line) {
    std::size_t start = line.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    return next_scalar(line, start);
}

// Lines such as "[BLANK_AUDIO]", "(音楽)" or "【字幕】" are the engine's annotations,
// not speech. Only the first and last characters decide.
bool is_annotation(std::string_view line) {
    if (count_scalars(line) < 2) return false;
    std::size_t pos = 0;
    const char32_t first = next_scalar(line, pos);
    const char32_t last = last_scalar(line);
    return (first == U'[' && last == U']') || (first == U'(' && last == U')') ||
           (first == U'\uFF08' && last == U'\uFF09') || (first == U'\u3010' && last == U'\u3011') ||
           (first == U'*' && last == U'*');
}

}  // namespace

std::optional<std::string_view> next_transcript_line(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        // Trimming also removes the carriage return of a CR LF ending.
        std::string_view line = trim_unicode(text.substr(pos, end - pos));
        pos = end < text.size() ? end + 1 : end;
        if (line.empty() || is_annotation(line)) continue;
        return line;
    }
    return std::nullopt;
}

std::string transcript_from_output(std::string_view output) {
    const std::string text = utf8_lossy(output);
    std::string joined;
    std::size_t pos = 0;
    while (auto line = next_transcript_line(text, pos)) joined += *line;
    return std::string(trim_unicode(joined));
}

}  // namespace koru
