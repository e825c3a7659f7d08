/*
 * Sends one JSON POST to a language-model service and returns the parsed reply or an error text.
 * Each exchange builds its own libcurl handle through build_ai_client, after a once-only global
 * set-up, so concurrent calls share no handle. The URL, key and headers are checked and set, and
 * on_header and on_body fill an Exchange. The body is then decoded to UTF-8 by byte-order mark or
 * declared charset before the status and JSON are examined. post_ai_request masks the key in every
 * failure text.
 */
#include "ai/http.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "ai/wire.h"
#include "util/secret_mask.h"
#include "util/unicode.h"

namespace koru {

// Owns the libcurl handle and cleans it up on destruction, so an AiHttpClient frees its handle
// when it goes.
struct AiHttpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

AiHttpClient::AiHttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, where Handle is a complete type, because unique_ptr needs that type to destroy
// the handle.
AiHttpClient::AiHttpClient(AiHttpClient&&) noexcept = default;
AiHttpClient& AiHttpClient::operator=(AiHttpClient&&) noexcept = default;
AiHttpClient::~AiHttpClient() = default;

namespace {

using nlohmann::json;

// libcurl's global set-up is not thread-safe in every build; do it once.
CURLcode global_init_once() {
    static std::once_flag once;
    // The result is kept, so every later call sees the outcome of the first set-up, a failure
    // included, without trying again.
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// ASCII only; bytes of multibyte UTF-8 characters pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// A header value may not hold control characters: a line feed would end the header
// and start another one of the caller's choosing.
bool has_control_character(std::string_view value) {
    // A tab (0x09) also counts as a control character, so a key containing a tab is refused.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

struct CurlUrl {
    CURLU* url = curl_url();
    ~CurlUrl() { curl_url_cleanup(url); }
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    // curl_slist_append returns null on failure without freeing the list, so the old head is kept
    // and the destructor still frees it.
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// What arrives during one exchange.
struct Exchange {
    std::string body;
    long head_status = 0;
    bool head_complete = false;  // the final (non-1xx) reply head has been read
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
        const auto space = line.find(' ');
        ex->head_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
        if (ex->head_status >= 200) ex->head_complete = true;
    }
    return size * count;
}

// Called once per chunk of the body; the chunks are appended in arrival order.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

SendFailure classify(CURLcode code, const char* error_buffer) {
    SendFailure f;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        f.kind = SendFailure::Kind::timeout;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        f.kind = SendFailure::Kind::connect;
        break;
    default:
        f.kind = SendFailure::Kind::other;
        break;
    }
    // libcurl's detailed error-buffer text is preferred; the generic text for the code is used
    // when the buffer is empty.
    f.description = (error_buffer != nullptr && error_buffer[0] != '\0') ? error_buffer : curl_easy_strerror(code);
    return f;
}

Result<json> send_failure(std::string_view description, std::string_view url) {
    return Err(describe_send_error({SendFailure::Kind::other, std::string(description)}, url));
}

std::string json_error_description(const json::exception& e) {
    std::string_view what = e.what();
    // nlohmann prefixes its own exception id ("[json.exception.parse_error.101] ").
    if (const auto end = what.find("] "); what.substr(0, 1) == "[" && end != std::string_view::npos)
        what.remove_prefix(end + 2);
    return std::string(what);
}

// --- body decoding ---

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        // A high surrogate joins the next unit only when four bytes remain and that unit is a low
        // surrogate. Little-endian "3D D8 00 DE" gives units D83D and DE00, so 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600. A surrogate left unpaired becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : u);
    }
    if (i < bytes.size()) append_utf8(out, 0xFFFD);  // a lone last byte
    return out;
}

std::string decode_windows_1252(std::string_view bytes) {
    static constexpr std::array<char16_t, 32> high = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    for (unsigned char c : bytes)
        append_utf8(out, (c >= 0x80 && c <= 0x9F) ? char32_t(high[c - 0x80]) : char32_t(c));
    return out;
}

std::string charset_of(std::string_view content_type) {
    // Example: 'application/json; Charset="UTF-8" ;x' is lower-cased, cut after "charset=" and at
    // ";", then stripped of trailing blanks and quotes, giving "utf-8". Without a charset the
    // result is empty.
    const std::string ct = lower(content_type);
    auto pos = ct.find("charset=");
    if (pos == std::string::npos) return {};
    std::string_view value = std::string_view(ct).substr(pos + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

}  // namespace

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    // A byte-order mark takes precedence over the declared charset and is dropped; "utf-16"
    // without a mark is read as little-endian.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
    if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
    const std::string charset = charset_of(content_type);
    if (charset == "utf-16le" || charset == "utf-16") return decode_utf16(bytes, false);
    if (charset == "utf-16be") return decode_utf16(bytes, true);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
        charset == "ascii" || charset == "windows-1252")
        return decode_windows_1252(bytes);
    return utf8_lossy(bytes);  // UTF-8, also for a charset we do not know
}

Result<AiHttpClient> build_ai_client() {
    auto fail = [](std::string_view cause) { return Err("HTTPクライアントを作れません: " + std::string(cause)); };
    if (const CURLcode rc = global_init_once(); rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    auto handle = std::make_unique<AiHttpClient::Handle>();
    handle->curl = curl_easy_init();
    if (handle->curl == nullptr) return fail("libcurl の初期化に失敗しました");
    CURL* c = handle->curl;
    const std::string agent(kAiUserAgent);
    // The first option libcurl refuses ends the build, and Handle cleans up the half-configured
    // handle. NOSIGNAL keeps libcurl from using signals for its time-out while requests run on
    // several threads.
    for (const CURLcode rc : {
             curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()),
             // One time-out for the whole request: connect, send, reply head and body.
             curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kAiTimeoutSeconds * 1000L),
             curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
             // The key would travel to wherever a redirect points: follow none.
             curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L),
             curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"),
         }) {
        if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    }
    return AiHttpClient(std::move(handle));
}

namespace {

Result<json> exchange(std::string_view url, const json& body, const std::string& key, bool key_header) {
    // Everything the handle points at is declared first, so it outlives the handle.
    CurlUrl parsed;
    HeaderList headers;
    std::string payload;
    Exchange ex;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Each exchange gets a fresh handle, destroyed on return; content_type below points into that
    // handle and is used before then.
    auto client = build_ai_client();
    if (!client) return Err(client.error());
    CURL* c = client->handle().curl;

    // The URL must be absolute with an http or https scheme; libcurl would otherwise
    // guess a scheme for a bare host name.
    if (url.find('\0') != std::string_view::npos) return send_failure("URLに使えない文字が含まれています", url);
    if (parsed.url == nullptr) return send_failure("URLを解釈できません", url);
    if (const CURLUcode rc = curl_url_set(parsed.url, CURLUPART_URL, std::string(url).c_str(), 0); rc != CURLUE_OK)
        return send_failure(std::string("URLを解釈できません: ") + curl_url_strerror(rc), url);
    char* scheme = nullptr;
    std::string scheme_text;
    if (curl_url_get(parsed.url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
        scheme_text = lower(scheme);
        curl_free(scheme);
    }
    if (scheme_text != "http" && scheme_text != "https")
        return send_failure("http と https 以外のURLには送れません", url);

    if (has_control_character(key)) return send_failure("APIキーに制御文字が含まれています", url);

    bool headers_ok = headers.add("Content-Type: application/json");
    // key_header selects x-api-key together with the anthropic-version header; otherwise the key
    // goes as a Bearer token.
    if (key_header) {
        headers_ok = headers_ok && headers.add("x-api-key: " + key) && headers.add("anthropic-version: 2023-06-01");
    } else {
        headers_ok = headers_ok && headers.add("Authorization: Bearer " + key);
    }
    // libcurl would otherwise announce larger bodies with "Expect: 100-continue" and
    // wait for a go-ahead that some services never send.
    headers_ok = headers_ok && headers.add("Expect:");
    if (!headers_ok) return send_failure("ヘッダーを作れません", url);

    // CURLOPT_POSTFIELDS does not copy the data, so payload must live until curl_easy_perform
    // returns, which is why it is declared before the client.
    payload = write_request_body(body);
    for (const CURLcode rc : {
             curl_easy_setopt(c, CURLOPT_CURLU, parsed.url),
             curl_easy_setopt(c, CURLOPT_POST, 1L),
             curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data()),
             curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size())),
             curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list),
             curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header),
             curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex),
             curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body),
             curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex),
             curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer),
         }) {
        if (rc != CURLE_OK) return send_failure(curl_easy_strerror(rc), url);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // A failure before the final head is a send error, classed as timeout, connect or other.
        // After the head, the status decides and the partial body is dropped, so a 500 cut off
        // mid-body still reports its status.
        if (!ex.head_complete) return Err(describe_send_error(classify(rc, error_buffer), url));
        ex.body.clear();  // the body could not be read whole: it counts as empty
    }
    long status = ex.head_status;
    // head_status is the fallback; getinfo overwrites it with the final response code when it
    // succeeds.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    const std::string text = decode_body_text(ex.body, content_type != nullptr ? content_type : "");

    // Any status outside 200 to 299 becomes an error text built from the status and body, with the
    // key passed along.
    if (status < 200 || status > 299) return Err(describe_http_error(status, text, key));
    json value;
    try {
        value = json::parse(text);
    } catch (const json::exception& e) {
        return Err("応答を解釈できません: " + json_error_description(e));
    }
    // A 2xx reply can still carry an error code in its JSON, and describe_body_code turns that
    // code into the error.
    if (auto code_text = describe_body_code(value, key)) return Err(std::move(*code_text));
    return value;
}

}  // namespace

Result<json> post_ai_request(std::string_view url, const json& body, const AiSettings& ai, bool key_header) {
    // Trimmed the same way as in format_text, so the key masked below is exactly the key that was
    // sent.
    const std::string key(trim_unicode(ai.api_key));
    auto reply = exchange(url, body, key, key_header);
    // Services echo a wrong key back in their error texts, and the JSON reader quotes
    // what it read: no failure text leaves with the key in it (a message cut inside
    // the key has lost its last piece already).
    if (!reply) return Err(mask_secret(reply.error(), key));
    return reply;
}

Result<std::string> anthropic_messages_request(std::string_view url, std::string_view model,
                                               std::string_view user_message, std::string_view system_prompt,
                                               const AiSettings& ai, bool key_header) {
    auto reply = post_ai_request(url, messages_body(model, system_prompt, user_message), ai, key_header);
    if (!reply) return Err(reply.error());
    return parse_messages_reply(*reply);
}

}  // namespace koru
