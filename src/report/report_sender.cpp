/*
 * Turns a problem report from JSON into a Report, keeps a masked copy on disk and posts it to the
 * report service. submit_report takes the diagnostics snapshot if the report asks for one, rejects
 * an empty message, masks the API key, writes the local file, builds the posted body, sends it
 * with libcurl and maps the reply to the user's text. The local copy is written before sending, so
 * a failed send still leaves the report on disk, and the error message names its path.
 */
#include "report/report_sender.h"

#include <algorithm>

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "config/data_dir.h"
#include "config/app_config.h"
#include "config/version.h"
#include "report/diagnostics.h"
#include "report/safe_stamp.h"
#include "platform/files.h"
#include "util/http_status.h"
#include "util/log.h"
#include "util/recent_events.h"
#include "util/secret_mask.h"
#include "util/unicode.h"

namespace koru {
namespace {

using ordered = nlohmann::ordered_json;
// With the replace handler, invalid UTF-8 inside strings is dumped as U+FFFD instead of making
// dump throw.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Gives the kind names used in the error messages below; every kind not listed, including all
// numeric ones, reads as "a number".
const char* type_name(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "a number";
    }
}

// On a type mismatch `out` is left untouched, and the error names the expected key.
Status read_text(const nlohmann::json& v, const char* key, std::string& out) {
    if (!v.is_string()) return Err(std::string("invalid type: ") + type_name(v) + ", expected a string for `" + key + "`");
    out = v.get<std::string>();
    return {};
}

ordered report_json(const Report& r) {
    ordered j;
    j["message"] = r.message;
    j["steps"] = r.steps;
    j["email"] = r.email;
    j["include_diagnostics"] = r.include_diagnostics;
    return j;
}

struct PostOutcome {
    long status = 0;
    std::string body;
};

// This is libcurl's write callback: each chunk is appended to the string set through
// CURLOPT_WRITEDATA. Returning any count other than size * n would make libcurl abort the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One POST with its own client: the reply, or the cause "e" of a failed delivery.
Result<PostOutcome> post_report(const std::string& url, const std::string& body) {
    static std::once_flag init;
    // libcurl's global initialisation runs once per process, before the first easy handle.
    // call_once keeps two first reports on different threads from both running it.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return UserError{curl_easy_strerror(CURLE_FAILED_INIT)};
    char errbuf[CURL_ERROR_SIZE] = {0};
    PostOutcome out;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // The empty "Expect:" header stops libcurl from sending "Expect: 100-continue" and waiting for
    // an interim reply before posting the body.
    headers = curl_slist_append(headers, "Expect:");
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only http and https are allowed, so a base taken from the environment cannot select another
    // scheme.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::string agent(build_version::kUserAgent);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    // libcurl must not use signals for its timeout, because this runs on threads other than the
    // main one.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl uses `body` in place, so the body must outlive curl_easy_perform; it does, since it
    // is the caller's argument. The explicit size below means no length is computed from the NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    // The status is read even after a failure. A reply whose status line arrived still counts as
    // an answer from the server.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // Only a failure with no HTTP status at all is reported as a connection error. libcurl's error
    // buffer is preferred because it is more specific than the generic code text.
    if (rc != CURLE_OK && out.status == 0) {
        const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        return UserError{"サーバーに接続できません: " + text};
    }
    if (rc != CURLE_OK) out.body.clear();  // the body could not be read whole
    return out;
}

// The key as it is sent to the AI services (trimmed), to mask it out of the report.
Result<std::string> configured_api_key(const AppState& state) {
    auto guard = state.settings->lock();
    if (guard.poisoned()) return UserError{"設定ロック失敗"};
    return std::string(trim_unicode(guard->ai.api_key));
}

}  // namespace

// Accepts either an object holding all four keys, with other keys ignored, or an array of exactly
// four values in key order. For example, ["hi", "", "", true] gives the message "hi" with
// diagnostics included.
Result<Report> report_from_json(const JsonDocument& report) {
    const nlohmann::json& value = report.value();
    Report r;
    static const char* const keys[] = {"message", "steps", "email", "include_diagnostics"};
    auto field = [&](std::size_t i, const nlohmann::json& v) -> Status {
        // The index picks the target: 0 is message, 1 is steps and 2 is email, all strings; 3 is
        // the boolean include_diagnostics.
        if (i < 3) return read_text(v, keys[i], i == 0 ? r.message : i == 1 ? r.steps : r.email);
        if (!v.is_boolean())
            return Err(std::string("invalid type: ") + type_name(v) + ", expected a boolean for `include_diagnostics`");
        r.include_diagnostics = v.get<bool>();
        return {};
    };
    if (value.is_object()) {
        // Duplicate known keys at the top level are checked before any field, so a duplicate is
        // reported even when another field is missing.
        for (const std::string& key : report.repeated_keys(""))
            if (std::find(std::begin(keys), std::end(keys), key) != std::end(keys))
                return UserError{"duplicate field `" + key + "`"};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto it = value.find(keys[i]);
            // Fields are checked in key order, so the first missing or mistyped one in that order
            // is the one reported.
            if (it == value.end()) return UserError{std::string("missing field `") + keys[i] + "`"};
            if (auto st = field(i, *it); !st) return UserError{st.error()};
        }
        return r;
    }
    if (value.is_array()) {
        if (value.size() != 4)
            return UserError{"invalid length " + std::to_string(value.size()) + ", expected struct Report with 4 elements"};
        for (std::size_t i = 0; i < 4; ++i)
            if (auto st = field(i, value[i]); !st) return UserError{st.error()};
        return r;
    }
    return UserError{std::string("invalid type: ") + type_name(value) + ", expected struct Report"};
}

std::optional<std::string> configured_report_service_base() {
    // The environment variable overrides the configured base when it is valid UTF-8; otherwise the
    // configured base is used.
    if (const char* base = std::getenv("KORU_API_BASE"); base != nullptr && is_valid_utf8(base)) return base;
    if (app_config::report_service_base().empty()) return std::nullopt;
    return std::string(app_config::report_service_base());
}

Result<std::string> submit_report(const AppState& state, const Report& report, std::string_view stamp,
                                  std::string_view created_at) {
    // The stamp is made safe with "report" as its fallback before it becomes part of the file
    // name.
    const std::string stamp_part = safe_stamp(stamp, "report");
    std::optional<Diagnostics> diagnostics;
    // The snapshot is taken before the message check, so a poisoned lock is reported ahead of an
    // empty message.
    if (report.include_diagnostics) {
        auto d = snapshot_diagnostics(state);
        if (!d) return UserError{d.error()};
        diagnostics = std::move(*d);
    }
    // A message made only of whitespace counts as empty.
    if (trim_unicode(report.message).empty()) return UserError{"内容が空です"};

    // The report is kept and sent to the maker: the API key never goes with it, also
    // not when the user pasted an error text that held it.
    auto key = configured_api_key(state);
    if (!key) return UserError{key.error()};
    // Message, steps and email are masked; the include flag is copied as it is.
    const Report masked{mask_secret(report.message, *key), mask_secret(report.steps, *key),
                        mask_secret(report.email, *key), report.include_diagnostics};

    auto folder = create_data_subdir("reports");
    if (!folder) return UserError{"保存先の作成に失敗: " + folder.error()};

    ordered record;
    record["kind"] = "bug_report";
    record["created_at"] = std::string(created_at);
    record["report"] = report_json(masked);
    // When diagnostics are not included the key is still written, as null.
    record["diagnostics"] = diagnostics ? ordered(diagnostics_json(*diagnostics)) : ordered(nullptr);
    const std::filesystem::path file = *folder / ("report-" + stamp_part + ".json");
    // Written 0600 through a temporary file: the report holds dictated text.
    if (Status written = platform::replace_file_durably(file, record.dump(2, ' ', false, kReplace)); !written)
        return UserError{"報告の保存に失敗: " + written.error()};
    // The path is kept for the failure message, converted lossily to UTF-8.
    const std::string path = utf8_lossy(file.string());

    // The posted body: no "kind", keys of every object in ascending order (nlohmann::json
    // keeps its members sorted), compact.
    nlohmann::json posted;
    posted["created_at"] = std::string(created_at);
    // Dumping with replace and parsing again into nlohmann::json sorts the keys and leaves only
    // valid UTF-8. This is why the final dump of `posted` cannot throw on text.
    posted["report"] = nlohmann::json::parse(report_json(masked).dump(-1, ' ', false, kReplace));
    posted["diagnostics"] = diagnostics ? nlohmann::json::parse(diagnostics_json(*diagnostics).dump(-1, ' ', false, kReplace))
                                        : nlohmann::json(nullptr);

    std::string cause;
    const std::optional<std::string> base = configured_report_service_base();
    if (!base) {
        // Without a service the transfer library would only say that the URL is bad.
        cause = std::string(kNoReportService);
    } else if (auto reply = post_report(*base + "/api/report", posted.dump(-1, ' ', false, kReplace)); !reply) {
        cause = reply.error();
    } else if (reply->status >= 200 && reply->status <= 299) {
        return std::string("送信しました。ありがとうございます。");
    } else {
        // The parse does not throw. A JSON object with a string "error" supplies the cause; any
        // other body falls back to the status, such as "HTTP " followed by 503 and its reason.
        const auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
            cause = parsed["error"].get<std::string>();
        } else {
            cause = "HTTP " + status_with_reason(reply->status);
        }
    }
    // The cause is masked as well, because a server reply or transfer error text is not produced
    // by this program.
    cause = mask_secret(cause, *key);
    log_error("report", "送信に失敗（手元には保存済み）: " + cause);
    // The failure also goes into the recent events, so the diagnostics of a later report can show
    // it.
    push_recent_event("report: 送信に失敗 " + cause);
    return UserError{"送信できませんでした（" + cause + "）。内容は手元に保存しました: " + path};
}

}  // namespace koru
