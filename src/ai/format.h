// AI formatting of a transcript: the one entry format_text, with the system prompt,
// the framed user message, the choice of request by provider, and the clean-up of the
// reply. Blocking (one HTTP request, at most 20 s): the dictation worker runs it with
// block_on() from its own thread, the connection test inside its task-pool task.
// No state is kept between calls; several calls may run at once.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"
#include "util/result.h"

namespace koru {

inline constexpr std::string_view kTranscriptStart = "<<<TRANSCRIPT_START>>>";
inline constexpr std::string_view kTranscriptEnd = "<<<TRANSCRIPT_END>>>";
inline constexpr std::string_view kFallbackPolicy = "意味を変えずに読みやすく整える。";
inline constexpr std::size_t kTranscriptCharLimit = 8000;

// Tidies `transcript` with the provider of `ai` and the active preset. Success with an
// empty text only for a transcript that is empty after trimming. Does not look at
// `ai.enabled` (the caller's test). A key that a service echoes back is masked: in the
// error wherever it stands (a short one as a whole token), in the text only where a
// whole key of 16 bytes or more stands (util/secret_mask.h).
Result<std::string> format_text(std::string_view transcript, const AiSettings& ai);

// The system prompt with the markers and `policy` filled in.
std::string build_system_prompt(std::string_view policy);

// The transcript, with any markers taken out, framed by the two markers.
std::string build_user_message(std::string_view transcript);

// The reply trimmed, without a surrounding code fence and its language line.
std::string clean_reply_text(std::string_view reply);

// The request of the provider's family to `base_url` (no trailing "/") with `model`;
// yields the raw reply text. format_text calls it with the effective base and model.
Result<std::string> request_formatting(const AiSettings& ai, std::string_view base_url,
                                       std::string_view model, std::string_view system_prompt,
                                       std::string_view user_message);

// `text` percent-encoded as one URL path segment: only unreserved characters stay as
// they are, so a model id can neither leave the path nor add a query or fragment.
std::string encode_path_segment(std::string_view text);

}  // namespace koru
