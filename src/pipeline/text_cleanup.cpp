#include "pipeline/text_cleanup.h"

#include <vector>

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

// The sentence and comma marks among them.
constexpr std::string_view kMarks[] = {"、", "。", "，", "．", ",", ".", "！", "？", "!", "?", "…"};

// The pause mark a speaker leaves after a filler ("えーと、"); one of them goes with it.
constexpr std::string_view kCommaMarks[] = {"、", "，", ","};

constexpr std::string_view kBlanks[] = {" ", kIdeographicSpace};

// A drawn-out sound ("えー", "うーん", "あのー") is written with the long-vowel mark, which
// no ordinary word in kana has right after such a start: such a filler goes wherever it
// begins a word, glued to the next word or not.
constexpr std::string_view kLongVowelMark = "\xE3\x83\xBC";  // U+30FC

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

// How many bytes of blanks `text` starts with.
std::size_t blanks_at_start(std::string_view text) {
    std::size_t n = 0;
    while (std::size_t b = mark_at_start(text.substr(n), kBlanks)) n += b;
    return n;
}

std::string_view without_trailing_blanks(std::string_view text) {
    for (;;) {
        if (text.ends_with(' ')) text.remove_suffix(1);
        else if (text.ends_with(kIdeographicSpace)) text.remove_suffix(kIdeographicSpace.size());
        else return text;
    }
}

// Deletes `word` wherever it stands as a filler: its left side is the start of the text
// or a separator, and so is its right side unless the word is drawn out with the
// long-vowel mark. The left side is judged in the text as it is becoming, so a filler
// right after a deleted one ("えーえー") goes too; a spot where one of `longer` (fillers
// that begin with `word`) stands is left for that one. What the filler leaves:
//   - one comma-like mark right after it goes with it;
//   - otherwise a sentence or comma mark after it (past blanks) goes when the text before
//     it already ends in such a mark ("はい。えー。" keeps one "。"), or when nothing is
//     before it ("えー。そうです" starts with "そうです");
//   - a mark that then follows directly takes no blank before it ("ね えー。" is "ね。").
std::string remove_filler(std::string_view text, std::string_view word, const std::vector<std::string_view>& longer) {
    const bool drawn_out = word.find(kLongVowelMark) != std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;   // start of what has not been copied yet
    std::size_t from = 0;  // where the next search begins
    for (;;) {
        const std::size_t hit = text.find(word, from);
        if (hit == std::string_view::npos) break;
        const std::size_t after = hit + word.size();
        const std::string_view before = hit > pos ? text.substr(0, hit) : std::string_view(out);
        const bool left_free = before.empty() || ends_with_mark(before, kWordSeparators);
        const bool right_free = after == text.size() || mark_at_start(text.substr(after), kWordSeparators) != 0;
        bool part_of_longer = false;
        for (std::string_view other : longer) part_of_longer = part_of_longer || text.substr(hit).starts_with(other);
        if (!left_free || !(right_free || drawn_out) || part_of_longer) {
            // Inside a word: look again from the next character (UTF-8 never matches
            // in the middle of one, so a byte step is enough).
            from = hit + 1;
            continue;
        }
        out.append(text.substr(pos, hit - pos));
        pos = after;
        if (const std::size_t comma = mark_at_start(text.substr(pos), kCommaMarks)) {
            pos += comma;
        } else {
            const std::size_t blanks = blanks_at_start(text.substr(pos));
            const std::string_view kept = without_trailing_blanks(out);
            const std::size_t mark = mark_at_start(text.substr(pos + blanks), kMarks);
            if (mark != 0 && (kept.empty() || ends_with_mark(kept, kMarks))) pos += blanks + mark;
        }
        const std::size_t blanks = blanks_at_start(text.substr(pos));
        if (mark_at_start(text.substr(pos + blanks), kMarks) != 0 && !without_trailing_blanks(out).empty()) {
            out.resize(without_trailing_blanks(out).size());
            pos += blanks;
        }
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
    std::vector<std::string_view> words;
    for (const std::string& filler : fillers)
        if (const std::string_view word = trim_unicode(filler); !word.empty()) words.push_back(word);
    for (const std::string_view word : words) {
        std::vector<std::string_view> longer;
        for (const std::string_view other : words)
            if (other.size() > word.size() && other.starts_with(word)) longer.push_back(other);
        text = remove_filler(text, word, longer);
    }
    return std::string(trim_unicode(fold_blank_runs(text)));
}

std::string clean_transcript(std::string text, const Settings& settings) {
    text = apply_replacements(std::move(text), settings.replacements);
    if (settings.personal_learning && settings.filler_removal) text = remove_fillers(std::move(text), settings.fillers);
    return text;
}

}  // namespace koru
