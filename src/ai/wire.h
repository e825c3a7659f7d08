// The providers' wire formats: the JSON bodies of the three request families, the
// readers that take the generated text out of a reply, and the Japanese texts for
// failed exchanges. Pure functions; called by the AI request code on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace koru {

// How KIE.ai is spoken to for a model id (by its prefix, case-sensitive).
enum class KieModelFamily { claude, deepseek, gpt, other };
KieModelFamily kie_model_family(std::string_view model);

// Output-token limit for a user message: 512 + 3 per character, at most 8192.
std::uint32_t reply_token_limit(std::string_view user_message);

// "none" for the models that reason by default at a cost, "low" for every other id.
std::string_view reasoning_effort_for_model(std::string_view model);

// Request bodies. nlohmann::json objects are sorted maps, so keys are written in byte
// order at every depth, as the services' examples expect.
// Chat completions with the extras of `provider` ("openai", "deepseek", "gemini", other).
nlohmann::json chat_completions_body(std::string_view provider, std::string_view model,
                                     std::string_view system_prompt, std::string_view user_message);
// Chat completions with typed text parts (KIE.ai, models of family other): no model key.
nlohmann::json chat_parts_body(std::string_view system_prompt, std::string_view user_message);
// Responses (KIE.ai, families deepseek and gpt).
nlohmann::json responses_body(KieModelFamily family, std::string_view model,
                              std::string_view system_prompt, std::string_view user_message);
// Messages (Anthropic, and KIE.ai models of family claude).
nlohmann::json messages_body(std::string_view model, std::string_view system_prompt,
                             std::string_view user_message);

// The body as sent: compact JSON; text that is not valid UTF-8 is written with U+FFFD.
std::string write_request_body(const nlohmann::json& body);

// Reply readers: the generated text, empty when the reply holds none where they look.
std::string parse_chat_reply(const nlohmann::json& reply);
std::string parse_responses_reply(const nlohmann::json& reply);
std::string parse_messages_reply(const nlohmann::json& reply);

// A request that failed before a reply head arrived, as the HTTP client saw it.
struct SendFailure {
    enum class Kind { timeout, connect, other };
    Kind kind = Kind::other;
    std::string description;  // the client's own words; never holds a header value
};
std::string describe_send_error(const SendFailure& failure, std::string_view url);

// The text for a reply whose status is outside 200 to 299. `secret` is the key the
// request carried: when the message is cut inside it, the piece left is masked.
std::string describe_http_error(long status, std::string_view body_text, std::string_view secret = {});

// The text for a 2xx reply that carries an integer "code" other than 200; nothing
// otherwise. `secret` as for describe_http_error.
std::optional<std::string> describe_body_code(const nlohmann::json& reply, std::string_view secret = {});

}  // namespace koru
