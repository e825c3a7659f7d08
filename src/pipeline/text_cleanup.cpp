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
        text = replace_all(text, word, "");
    }
    return std::string(trim_unicode(fold_blank_runs(text)));
}

std::string clean_transcript(std::string text, const Settings& settings) {
    text = apply_replacements(std::move(text), settings.replacements);
    if (settings.personal_learning && settings.filler_removal) text = remove_fillers(std::move(text), settings.fillers);
    return text;
}

}  // namespace koru
