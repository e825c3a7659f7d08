// The catalogue of language-model providers and their models, and the effective base
// URL and model of a formatting request worked out from the AI settings.
// Called by format_text (any thread) and by the "ai_catalog" command. Stateless.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "util/result.h"

namespace koru {

struct AiModelInfo {
    std::string id;
    std::string label;
    bool operator==(const AiModelInfo&) const = default;
};

struct AiProviderInfo {
    std::string id;
    std::string label;
    std::string key_url;
    std::vector<AiModelInfo> models;  // never empty; the first is the provider's default
    bool operator==(const AiProviderInfo&) const = default;
};

// Model ids that are no longer offered; a stored one is replaced by the provider's default.
inline constexpr std::array<std::string_view, 17> kRetiredModelIds = {
    "deepseek-chat",     "deepseek-reasoner",       "gpt-4o-mini",      "gpt-4o",
    "gpt-4.1-mini",      "gpt-4.1-nano",            "gpt-4.1",          "gpt-5-mini",
    "gpt-5-nano",        "claude-sonnet-5",         "claude-haiku-4-5", "claude-sonnet-4-5",
    "claude-3-5-haiku-latest", "claude-3-5-sonnet-latest", "gemini-2.5-flash",
    "gemini-2.5-flash-lite", "gemini-2.5-pro",
};

// The five providers in the order the settings view lists them. Cannot fail.
std::vector<AiProviderInfo> ai_provider_catalog();

// The catalogue as the "ai_catalog" command answers it: providers with the keys id,
// label, key_url, models; models with id, label; in that order.
nlohmann::ordered_json ai_catalog_json(const std::vector<AiProviderInfo>& catalog);

// The API base without trailing "/", or "APIのURL（base URL）が未設定です" for the
// provider "custom" without a base URL.
Result<std::string> default_base_url(const AiSettings& ai);

// The model id a request sends. Cannot fail.
std::string default_model(const AiSettings& ai);

}  // namespace koru
