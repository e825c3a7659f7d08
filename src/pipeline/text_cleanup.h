// Clean-up of a recognised transcript before it is shown and typed: the user's
// replacement rules, then (with personal learning and filler removal both on) the
// filler words and the blanks they leave. Pure functions; any thread. The dictation
// worker runs the whole clean-up, the correction worker reuses replace_all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace koru {

// Every occurrence of `from` replaced by `to`, scanning left to right without overlap;
// text inserted by a replacement is never scanned again. An empty `from` changes nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The enabled rules with a non-empty `from`, in list order, each applied to the
// output of the one before.
std::string apply_replacements(std::string text, const std::vector<Replacement>& rules);

// Deletes each filler (trimmed of white space first; blank ones are skipped), in list
// order, wherever it stands as a word of its own: each of its sides is the start or end
// of the text, a space (U+0020, U+3000) or one of 、。，．,.！？!?…. A filler drawn out
// with the long-vowel mark "ー" ("えー", "あのー") needs only its left side free, so it
// also goes when glued to the next word. A filler inside a word stays, and so does a
// shorter filler that is the start of a longer one standing there. One comma-like mark
// (、，,) right after a deleted filler goes with it; else a sentence or comma mark after
// it goes when the text before it ends in one already, and a mark that then follows
// takes no blank before it. Then folds every run of U+0020 / U+3000 in any mix into
// one U+0020 and trims the result of white space at both ends.
std::string remove_fillers(std::string text, const std::vector<std::string>& fillers);

// The dictation clean-up: the replacement rules, then remove_fillers only when both
// `personal_learning` and `filler_removal` are on.
std::string clean_transcript(std::string text, const Settings& settings);

}  // namespace koru
