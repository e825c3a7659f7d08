/*
 * Builds the JSON request bodies of the chat-completions, typed-parts, responses and messages
 * families, writes them as compact JSON, takes the generated text back out of a reply, and turns
 * failed exchanges into Japanese texts. Every reader goes through member(), which answers null for
 * a missing key or a value that is not an object, so a reply of any shape gives empty text rather
 * than an exception. No function keeps state, and none needs another to have been called first.
 */
#include "ai/wire.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/secret_mask.h"
#include "util/unicode.h"

namespace koru {
namespace {

using nlohmann::json;

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Copies the view into an owned std::string, since a json value cannot hold a string_view.
json text_of(std::string_view s) { return json(std::string(s)); }

// A service's message cut to its first 200 characters (text that may hold ill-formed
// bytes is decoded lossily first; callers have done so already, this is only a guard).
// A key it quoted can be cut there too: the piece of it left at the end is masked.
std::string cut_message(std::string_view text, std::string_view secret) {
    // Counted in Unicode scalars, not bytes: a 250-character message keeps its first 200, and any
    // start of the key left at the very end is masked.
    constexpr std::size_t kMessageChars = 200;
    const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    if (count_scalars(valid) <= kMessageChars) return valid;
    return mask_secret_cut_at_end(take_scalars(valid, kMessageChars), secret);
}

// Member `key` of `v` when `v` is an object that has it.
const json* member(const json* v, const char* key) {
    // Null-tolerant both ways, so chains such as member(member(x, "message"), "content") stop at
    // the first missing level.
    if (v == nullptr || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

void append_text_member(std::string& out, const json& element) {
    const json* text = member(&element, "text");
    // A text member that is not a string adds nothing.
    if (text != nullptr && text->is_string()) out += text->get_ref<const std::string&>();
}

}  // namespace

// Exact, case-sensitive prefixes: "Claude-3" or "gpt4" fall to other.
KieModelFamily kie_model_family(std::string_view model) {
    if (starts_with(model, "claude-")) return KieModelFamily::claude;
    if (starts_with(model, "deepseek-")) return KieModelFamily::deepseek;
    if (starts_with(model, "gpt-")) return KieModelFamily::gpt;
    return KieModelFamily::other;
}

std::uint32_t reply_token_limit(std::string_view user_message) {
    const std::uint64_t chars = count_scalars(user_message);
    // Counted in 64 bits so 3 * chars cannot overflow before the cap: 1000 characters give 3512,
    // and from 2560 characters on the result is 8192.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(512 + 3 * chars, 8192));
}

std::string_view reasoning_effort_for_model(std::string_view model) {
    // Exact ids only; any suffix or other spelling gets "low".
    if (model == "gpt-6-luna" || model == "gpt-6.1-terra" || model == "gpt-6-sol") return "none";
    return "low";
}

json chat_completions_body(std::string_view provider, std::string_view model,
                           std::string_view system_prompt, std::string_view user_message) {
    json body;
    body["messages"] = json::array({
        json{{"content", text_of(system_prompt)}, {"role", "system"}},
        json{{"content", text_of(user_message)}, {"role", "user"}},
    });
    body["model"] = text_of(model);
    const std::uint32_t limit = reply_token_limit(user_message);
    // gemini gets no token limit at all, while an unknown provider still gets max_tokens.
    if (provider == "openai") {
        body["max_completion_tokens"] = limit;
        body["reasoning_effort"] = text_of(reasoning_effort_for_model(model));
    } else if (provider == "deepseek") {
        body["max_tokens"] = limit;
        body["thinking"] = json{{"type", "disabled"}};
    } else if (provider != "gemini") {
        body["max_tokens"] = limit;
    }
    return body;
}

json chat_parts_body(std::string_view system_prompt, std::string_view user_message) {
    auto part = [](std::string_view text) {
        return json::array({json{{"text", text_of(text)}, {"type", "text"}}});
    };
    json body;
    body["messages"] = json::array({
        json{{"content", part(system_prompt)}, {"role", "system"}},
        json{{"content", part(user_message)}, {"role", "user"}},
    });
    // Fixed regardless of the model, and the body carries no model key.
    body["reasoning_effort"] = "low";
    body["stream"] = false;
    return body;
}

json responses_body(KieModelFamily family, std::string_view model, std::string_view system_prompt,
                    std::string_view user_message) {
    json body;
    body["input"] = text_of(user_message);
    body["instructions"] = text_of(system_prompt);
    body["model"] = text_of(model);
    body["stream"] = false;
    // Only the gpt family gets a reasoning effort; deepseek, claude and other all get thinking
    // disabled.
    if (family == KieModelFamily::gpt) {
        body["reasoning"] = json{{"effort", "low"}};
    } else {
        body["thinking"] = json{{"type", "disabled"}};
    }
    return body;
}

json messages_body(std::string_view model, std::string_view system_prompt, std::string_view user_message) {
    json body;
    body["max_tokens"] = reply_token_limit(user_message);
    body["messages"] = json::array({json{{"content", text_of(user_message)}, {"role", "user"}}});
    body["model"] = text_of(model);
    body["stream"] = false;
    body["system"] = text_of(system_prompt);
    return body;
}

std::string write_request_body(const json& body) {
    // Indent -1 gives compact output, and the replace handler writes U+FFFD instead of throwing on
    // invalid UTF-8.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string parse_chat_reply(const json& reply) {
    const json* choices = member(&reply, "choices");
    // Only the first choice is read; an empty array gives empty text.
    if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
    const json* content = member(member(&choices->front(), "message"), "content");
    if (content == nullptr) return {};
    // String content is returned whole, array content is the concatenation of its text members,
    // and any other type gives empty text.
    if (content->is_string()) return content->get<std::string>();
    std::string out;
    if (content->is_array()) {
        for (const auto& part : *content) append_text_member(out, part);
    }
    return out;
}

std::string parse_responses_reply(const json& reply) {
    // output_text wins whenever it is a string, even an empty one, and output is then not read.
    if (const json* text = member(&reply, "output_text"); text != nullptr && text->is_string())
        return text->get<std::string>();
    std::string out;
    const json* output = member(&reply, "output");
    if (output == nullptr || !output->is_array()) return out;
    for (const auto& item : *output) {
        const json* type = member(&item, "type");
        if (type == nullptr || *type != "message") continue;
        const json* content = member(&item, "content");
        if (content == nullptr || !content->is_array()) continue;
        for (const auto& part : *content) {
            const json* part_type = member(&part, "type");
            // A part without a string type counts as text; parts of other named types are skipped.
            const bool text_part = part_type == nullptr || !part_type->is_string() ||
                                   *part_type == "text" || *part_type == "output_text";
            if (text_part) append_text_member(out, part);
        }
    }
    return out;
}

std::string parse_messages_reply(const json& reply) {
    std::string out;
    const json* content = member(&reply, "content");
    if (content == nullptr || !content->is_array()) return out;
    for (const auto& block : *content) {
        const json* type = member(&block, "type");
        // Only blocks typed "text" are read, so other kinds of block add nothing.
        if (type != nullptr && *type == "text") append_text_member(out, block);
    }
    return out;
}

std::string describe_send_error(const SendFailure& failure, std::string_view url) {
    // A timeout gives a fixed text and a failed connection names the URL; only the other kind
    // passes the client's description on.
    switch (failure.kind) {
    case SendFailure::Kind::timeout:
        return "AIの応答が 20秒以内に返りませんでした";
    case SendFailure::Kind::connect:
        return fmt::format("AIに接続できません（オフライン? / {}）", url);
    case SendFailure::Kind::other:
        break;
    }
    return "AIへの送信に失敗しました: " + failure.description;
}

std::string describe_http_error(long status, std::string_view body_text, std::string_view secret) {
    std::optional<std::string> message;
    // Parsed without exceptions: a body that is not JSON comes back discarded and falls through to
    // the raw-text path.
    const json parsed = json::parse(body_text, nullptr, false);
    if (!parsed.is_discarded()) {
        if (const json* error = member(&parsed, "error")) {
            const json* candidate = error;
            // A string error.message is preferred, else error itself when it is a string; either
            // is used whole, while only the raw body is cut.
            if (const json* inner = member(error, "message")) candidate = inner;
            if (candidate->is_string()) message = candidate->get<std::string>();
        }
    }
    if (!message) message = cut_message(body_text, secret);
    switch (status) {
    case 401:
    case 403:
        return fmt::format("APIキーが正しくないか、権限がありません（{}）: {}", status, *message);
    case 404:
        return fmt::format("モデル名かAPIのURLが正しくありません（{}）: {}", status, *message);
    case 429:
        return fmt::format("APIの利用上限に達しました（{}）: {}", status, *message);
    default:
        return fmt::format("AIがエラーを返しました（{}）: {}", status, *message);
    }
}

std::optional<std::string> describe_body_code(const json& reply, std::string_view secret) {
    const json* code_value = member(&reply, "code");
    if (code_value == nullptr) return std::nullopt;
    std::int64_t code;
    if (code_value->is_number_unsigned()) {
        const auto u = code_value->get<std::uint64_t>();
        // An unsigned value above the int64 range is not treated as a code.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        code = static_cast<std::int64_t>(u);
    } else if (code_value->is_number_integer()) {
        code = code_value->get<std::int64_t>();
    } else {
        return std::nullopt;  // a string, a fraction or an exponent is no code
    }
    // 200 in the body means success, so there is no text.
    if (code == 200) return std::nullopt;
    std::string message;
    if (const json* msg = member(&reply, "msg"); msg != nullptr && msg->is_string())
        message = cut_message(msg->get_ref<const std::string&>(), secret);
    switch (code) {
    case 401:
    case 403:
        return fmt::format("APIキーが正しくないか、権限がありません（{}）: {}", code, message);
    case 402:
        return fmt::format("APIの残高（クレジット）が不足しています（{}）: {}", code, message);
    case 404:
    case 410:
        return fmt::format("このモデルは利用できません（{}）: {}", code, message);
    case 429:
        return fmt::format("APIの利用上限に達しました（{}）: {}", code, message);
    default:
        return fmt::format("AIがエラーを返しました（{}）: {}", code, message);
    }
}

}  // namespace koru
