// The small fixed grammar of spoken corrections ("ノーションを Notion に",
// "ノーションじゃなくて Notion", "ノーションは Notion だね"): turns one recognised
// utterance into the pair (what was recognised wrongly, what it should be).
// Every word list is compared as exact UTF-8 bytes. Pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace koru {

// Removed from the end of the utterance, any number in any mix.
inline constexpr std::array<std::string_view, 7> TRAILING_MARKS = {"。", ".", "、", "！", "!", "？", "?"};
// The first of these that ends the utterance is removed once.
inline constexpr std::array<std::string_view, 6> ENDINGS = {"ですね", "だね", "でしょう", "でしょ", "ね", "よ"};
// "X を Y に": the object marker, and the endings of the right-hand part.
inline constexpr std::string_view OBJECT_MARKER = "を";
inline constexpr std::array<std::string_view, 4> TO_SUFFIXES = {"にしてください", "にして", "にする", "に"};
// "X じゃなくて Y", tried in this order.
inline constexpr std::array<std::string_view, 4> NOT_MARKERS = {"じゃなくて", "ではなくて", "ではなく", "じゃなく"};
// "X は Y".
inline constexpr std::string_view TOPIC_MARKER = "は";
// "…って Y": taken off the start of the right-hand part of the last two forms.
inline constexpr std::string_view QUOTE_PARTICLE = "って";

struct CorrectionPair {
    std::string from;
    std::string to;
    bool operator==(const CorrectionPair&) const = default;
};

// Both parts trimmed of white space; a pair only when both are non-empty and differ.
std::optional<CorrectionPair> correction_pair(std::string_view left, std::string_view right);

// The text trimmed, without every "って" that directly repeats at its start, trimmed again.
std::string strip_quote_particle(std::string_view text);

// The pair an utterance names, or nothing when it fits none of the forms.
std::optional<CorrectionPair> parse_correction(std::string_view transcript);

}  // namespace koru
