#include "pipeline/text_cleanup.h"

#include "util/unicode.h"

namespace koru {
namespace {

constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000

// One U+0020 for every run of U+0020 / U+3000.
std::string fold_blank_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t blank = 0;
        if (text[i] == ' ') blank = 1;
        else if (text.substr(i, kIdeographicSpace.size()) == kIdeographicSpace) blank = kIdeographicSpace.size();
        if (blank != 0) {
            if (!in_run) out += ' ';
            in_run = true;
            i += blank;
        } else {
            in_run = false;
            out += text[i];
            ++i;
        }
    }
    return out;
}

// What may stand beside a filler for it to count as a word of its own. Transcripts of
// Japanese have no spaces between words, so a filler glued to other letters is part of
// a word ("行こう", "けっこう") and stays.
constexpr std::string_view kWordSeparators[] = {
    " ", kIdeographicSpace, "、", "。", "，", "．", ",", ".", "！", "？", "!", "?", "…",
};

// The pause mark a speaker leaves after a filler ("えーと、"); one of them goes with it.
constexpr std::string_view kCommaMarks[] = {"、", "，", ","};

template <std::size_t N>
std::size_t mark_at_start(std::string_view text, const std::string_view (&marks)[N]) {
    for (std::string_view mark : marks)
        if (text.substr(0, mark.size()) == mark) return mark.size();
    return 0;
}

template <std::size_t N>
bool ends_with_mark(std::string_view text, const std::string_view (&marks)[N]) {
    for (std::string_view mark : marks)
        if (text.size() >= mark.size() && text.substr(text.size() - mark.size()) == mark) return true;
    return false;
}

// Deletes `word` wherever both of its sides are the edge of the text or a separator,
// with one comma-like mark right after it. Neighbours are judged in the text as it was
// before this filler's pass, so "えー、えー、" loses both.
std::string remove_standalone(std::string_view text, std::string_view word) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;  // start of what has not been copied yet
    std::size_t from = 0;  // where the next search begins
    for (;;) {
        const std::size_t hit = text.find(word, from);
        if (hit == std::string_view::npos) break;
        const std::size_t after = hit + word.size();
        const bool left_free = hit == 0 || ends_with_mark(text.substr(0, hit), kWordSeparators);
        const bool right_free = after == text.size() || mark_at_start(text.substr(after), kWordSeparators) != 0;
        if (!left_free || !right_free) {
            // Inside a word: look again from the next character (UTF-8 never matches
            // in the middle of one, so a byte step is enough).
            from = hit + 1;
            continue;
        }
        out.append(text.substr(pos, hit - pos));
        pos = after + mark_at_start(text.substr(after), kCommaMarks);
        from = pos;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string apply_replacements(std::string text, const std::vector<Replacement>& rules) {
    for (const Replacement& rule : rules) {
        if (!rule.enabled || rule.from.empty()) continue;
        text = replace_all(text, rule.from, rule.to);
    }
    return text;
}

std::string remove_fillers(std::string text, const std::vector<std::string>& fillers) {
    for (const std::string& filler : fillers) {
        const std::string_view word = trim_unicode(filler);
        if (word.empty()) continue;
        text = remove_standalone(text, word);
    }
    return std::string(trim_unicode(fold_blank_runs(text)));
}

std::string clean_transcript(std::string text, const Settings& settings) {
    text = apply_replacements(std::move(text), settings.replacements);
    if (settings.personal_learning && settings.filler_removal) text = remove_fillers(std::move(text), settings.fillers);
    return text;
}

}  // namespace koru
