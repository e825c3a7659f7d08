/*
 * Turns an utterance into a correction pair in fixed steps. Trailing punctuation comes off, then
 * at most one polite ending. Three forms are then tried in order: "を … に", a "じゃなくて"-type marker,
 * and a "は" topic. Matching is by raw byte search.
 */
#include "pipeline/correction_grammar.h"

#include "util/unicode.h"

namespace koru {
namespace {

std::optional<std::string_view> ending_of(std::string_view s, std::string_view candidate) {
    if (s.ends_with(candidate)) return candidate;
    return std::nullopt;
}

// List order decides. With "だね" before "ね", "Notion だね" loses "だね" and leaves "Notion"; were "ね"
// first, it would leave "Notion だ".
template <std::size_t N>
std::optional<std::string_view> first_ending(std::string_view s, const std::array<std::string_view, N>& list) {
    for (std::string_view candidate : list) {
        if (auto e = ending_of(s, candidate)) return e;
    }
    return std::nullopt;
}

std::string_view without_trailing_marks(std::string_view s) {
    // Repeats until no mark is left, so "？！。" comes off entirely.
    for (;;) {
        auto mark = first_ending(s, TRAILING_MARKS);
        if (!mark) return s;
        s.remove_suffix(mark->size());
    }
}

}  // namespace

std::optional<CorrectionPair> correction_pair(std::string_view left, std::string_view right) {
    const std::string_view from = trim_unicode(left);
    const std::string_view to = trim_unicode(right);
    // An identical pair is no correction and yields nothing.
    if (from.empty() || to.empty() || from == to) return std::nullopt;
    return CorrectionPair{std::string(from), std::string(to)};
}

std::string strip_quote_particle(std::string_view text) {
    std::string_view rest = trim_unicode(text);
    while (rest.starts_with(QUOTE_PARTICLE)) rest.remove_prefix(QUOTE_PARTICLE.size());
    return std::string(trim_unicode(rest));
}

std::optional<CorrectionPair> parse_correction(std::string_view transcript) {
    std::string_view s = trim_unicode(transcript);
    s = trim_unicode(without_trailing_marks(s));
    if (auto ending = first_ending(s, ENDINGS)) {
        s.remove_suffix(ending->size());
        s = trim_unicode(s);
    }

    // "X を Y に": decided by the first "を" alone, and only when Y has such an ending.
    if (const std::size_t at = s.find(OBJECT_MARKER); at != std::string_view::npos) {
        const std::string_view left = s.substr(0, at);
        std::string_view right = trim_unicode(s.substr(at + OBJECT_MARKER.size()));
        // Example: "ノーションを Notion にして。" loses "。", splits at "を", and strips "にして", giving
        // {"ノーション", "Notion"}. Without such a suffix the whole text falls through to the next
        // forms.
        if (auto suffix = first_ending(right, TO_SUFFIXES)) {
            right.remove_suffix(suffix->size());
            return correction_pair(left, right);
        }
    }

    // "X じゃなくて Y": the first marker of the list that occurs at all decides.
    for (std::string_view marker : NOT_MARKERS) {
        // The first marker in list order that occurs wins, whatever its position; "ではなくて" precedes
        // "ではなく", so no stray "て" is left on the right.
        const std::size_t at = s.find(marker);
        if (at == std::string_view::npos) continue;
        // This returns even when the pair is rejected; the "は" form is then not tried.
        return correction_pair(s.substr(0, at), strip_quote_particle(s.substr(at + marker.size())));
    }

    // "X は Y".
    if (const std::size_t at = s.find(TOPIC_MARKER); at != std::string_view::npos) {
        // The first "は" anywhere in the text splits it.
        return correction_pair(s.substr(0, at), strip_quote_particle(s.substr(at + TOPIC_MARKER.size())));
    }
    return std::nullopt;
}

}  // namespace koru
