// The HTTP exchange of one AI formatting request over libcurl: a new client for every
// request (user agent "KORU/" and the version, 20-second overall time-out, no redirects, http and
// https only), one POST with a JSON body and the API key as credentials, and the reply
// read as JSON. Blocking; runs on the task pool or a worker thread, never the main thread.
// The API key goes only into its request header: never into a log line, an error
// text or the client's diagnostics (verbose output is never switched on).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "config/version.h"
#include "util/result.h"

namespace koru {

inline constexpr std::string_view kAiUserAgent = build_version::kUserAgent;
inline constexpr long kAiTimeoutSeconds = 20;

// A configured libcurl handle for exactly one request.
class AiHttpClient {
public:
    struct Handle;
    explicit AiHttpClient(std::unique_ptr<Handle> handle);
    AiHttpClient(AiHttpClient&&) noexcept;
    AiHttpClient& operator=(AiHttpClient&&) noexcept;
    ~AiHttpClient();

    Handle& handle() { return *handle_; }

private:
    std::unique_ptr<Handle> handle_;
};

// A new client, or "HTTPクライアントを作れません: {}".
Result<AiHttpClient> build_ai_client();

// POSTs `body` to `url` with the trimmed API key of `ai`: as "Authorization: Bearer"
// when `key_header` is false, as "x-api-key" with "anthropic-version" when true.
// Yields the parsed reply of a 2xx answer, or one failure text in which the key that
// the service or the JSON reader quoted is masked (also a piece of it where a message
// was cut inside it).
Result<nlohmann::json> post_ai_request(std::string_view url, const nlohmann::json& body,
                                       const AiSettings& ai, bool key_header);

// The messages family: builds the body, posts it and reads the text blocks of the reply.
Result<std::string> anthropic_messages_request(std::string_view url, std::string_view model,
                                               std::string_view user_message,
                                               std::string_view system_prompt, const AiSettings& ai,
                                               bool key_header);

// The body bytes as text: a byte-order mark wins, else the charset of `content_type`,
// else UTF-8; bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace koru
