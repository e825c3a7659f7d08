// The addresses that depend on where koru is deployed: the API bases of the built-in
// language-model providers and the pages where a user gets an API key. The KIE.ai
// sign-up address carries the deployment's referral code and is chosen at build time
// (CMake cache variable KORU_KIE_KEY_URL). Constants; any thread.
#pragma once

#include <string_view>

namespace koru::ai_deployment {

// API bases: HTTPS, no trailing "/". Request paths are appended as they are.
inline constexpr std::string_view kOpenAiApiBase = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiApiBase = "https://generativelanguage.googleapis.com/v1beta/openai";
inline constexpr std::string_view kDeepSeekApiBase = "https://api.deepseek.com";
inline constexpr std::string_view kAnthropicApiBase = "https://api.anthropic.com/v1";
inline constexpr std::string_view kKieApiBase = "https://api.kie.ai";

// API-key pages, opened in the user's browser from the settings view.
inline constexpr std::string_view kDeepSeekKeyUrl = "https://platform.deepseek.com/api_keys";
inline constexpr std::string_view kAnthropicKeyUrl = "https://console.anthropic.com/settings/keys";
inline constexpr std::string_view kOpenAiKeyUrl = "https://platform.openai.com/api-keys";
inline constexpr std::string_view kGeminiKeyUrl = "https://aistudio.google.com/apikey";

// KIE.ai's front page with "?ref=" and the referral code (set at build time).
std::string_view kie_key_url();

}  // namespace koru::ai_deployment
