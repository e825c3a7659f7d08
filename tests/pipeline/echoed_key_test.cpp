// A language-model service that repeats the key it was sent in every kind of error
// (and in a reply), as it is and encoded: the key must come out of none of the places
// a failure reaches: the error text, the log, the events, the recent-events ring, what
// is typed and stored, the diagnostics, and the problem report as stored and as posted.
// And a service that needs no key, given a placeholder: what it replies is typed and
// stored byte for byte, whatever words the placeholder shares with the reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ai/connection_test.h"
#include "history/history_db.h"
#include "history/history_store.h"
#include "report/diagnostics.h"
#include "pipeline/dictation_worker.h"
#include "pipeline_rig.h"
#include "report/report_sender.h"
#include "support/base64_text.h"
#include "support/env_vars.h"
#include "support/own_process.h"
#include "support/loopback_http_server.h"
#include "util/recent_events.h"
#include "util/secret_mask.h"

namespace koru {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;
using testing::PipelineRig;
using testing::base64_text;

// A real-looking key, and one with characters that every encoding writes differently.
const std::string kKeys[] = {"sk-echo-3f8a9c2e7b1d4065aa", "sk-echo/3f8a+9c2e \"7b1d\"=4065"};

std::string url_encoded(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// The JSON string literal as some services write it: "/" escaped too.
std::string json_literal_with_escaped_slashes(std::string_view s) {
    std::string out;
    for (char c : nlohmann::json(std::string(s)).dump()) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::string upper_case(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The key the request carried, as the service saw it.
std::string sent_key(const HttpRequest& request) {
    const std::string auth = request.header("Authorization").value_or("");
    return auth.starts_with("Bearer ") ? auth.substr(7) : auth;
}

struct Shape {
    const char* name;
    HttpResponse (*answer)(const std::string& key);
};

const Shape kShapes[] = {
    {"401 with the key in the error message",
     [](const std::string& k) {
         return HttpResponse::json(401, nlohmann::json{{"error", {{"message", "Incorrect API key provided: " + k}}}}.dump());
     }},
    {"429 with the key as the whole error",
     [](const std::string& k) { return HttpResponse::json(429, nlohmann::json{{"error", "quota for " + k}}.dump()); }},
    {"plain 500 body",
     [](const std::string& k) { return HttpResponse::text(500, "upstream rejected key=" + k + " (internal)"); }},
    {"plain 502 body cut at 200 characters inside the key",
     [](const std::string& k) { return HttpResponse::text(502, std::string(190, '.') + k); }},
    {"body code with the key in msg",
     [](const std::string& k) { return HttpResponse::json(200, nlohmann::json{{"code", 401}, {"msg", "key " + k + " unknown"}}.dump()); }},
    {"body code with the key after the 200-character cut of msg",
     [](const std::string& k) {
         return HttpResponse::json(200, nlohmann::json{{"code", 500}, {"msg", std::string(191, 'x') + k}}.dump());
     }},
    {"2xx body that is not JSON, quoted by the reader",
     [](const std::string& k) { return HttpResponse::text(200, "{\"choices\": \"" + k); }},
    {"a reply that repeats the key",
     [](const std::string& k) {
         return HttpResponse::json(
             200, nlohmann::json{{"choices", {{{"message", {{"content", "整形しました " + k}}}}}}}.dump());
     }},
    {"400 with the key URL-encoded in a plain body",
     [](const std::string& k) { return HttpResponse::text(400, "bad request: GET /v1/models?key=" + url_encoded(k)); }},
    {"401 that shows the Basic header it would have taken back",
     [](const std::string& k) {
         return HttpResponse::json(
             401, nlohmann::json{{"error", {{"message", "expected Authorization: Basic " + base64_text("api:" + k)}}}}.dump());
     }},
    {"401 with the key in capitals",
     [](const std::string& k) {
         return HttpResponse::json(401, nlohmann::json{{"error", {{"message", "UNKNOWN KEY " + upper_case(k)}}}}.dump());
     }},
    {"500 JSON body without an error member, the key escaped in it",
     [](const std::string& k) {
         return HttpResponse::json(500, R"({"detail":{"key":)" + json_literal_with_escaped_slashes(k) + "}}");
     }},
};

// A pasted or logged text may hold the key as it is, or a piece of it that a cut left.
bool holds_key_or_cut_piece(std::string_view text, const std::string& key) {
    return holds_secret(text, key) || text.find(key.substr(0, 9)) != std::string_view::npos;
}

class EchoedKey : public ::testing::Test {
protected:
    void SetUp() override {
        KORU_IN_A_PROCESS_OF_ITS_OWN();
        ::testing::internal::CaptureStdout();
        open_history_db();
        (void)::testing::internal::GetCapturedStdout();
        ASSERT_NE(HISTORY_DB.get(), nullptr);
        settings_ = default_settings();
        settings_.model = "small";
        settings_.ai.enabled = true;
        settings_.ai.provider = "openai";
        settings_.ai.base_url = ai_.url("/v1");
        settings_.ai.model = "gpt-6-luna";
        api_base_.set(reports_.url(""));
    }

    void use_key(const std::string& key) {
        key_ = key;
        settings_.ai.api_key = "  " + key + " ";  // the key is sent trimmed
        *rig_.state.settings->lock() = settings_;
    }

    // Every text the failure could reach, one per line, with where it was found.
    std::string everything_after_one_take() {
        std::ostringstream all;
        rig_.engine_says("\n 今日は晴れ");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        dictation_worker(rig_.dictation_job(settings_), rig_.deps);
        Result<std::string> tested = test_connection(settings_.ai);
        Result<Diagnostics> diagnostics = snapshot_diagnostics(rig_.state);
        const std::string pasted = "the status said: " + key_;
        Result<std::string> reported =
            submit_report(rig_.state, {pasted, pasted, "me@example.com", true}, "20261216-101500", "t");
        all << "stdout: " << ::testing::internal::GetCapturedStdout() << "\n";
        all << "stderr: " << ::testing::internal::GetCapturedStderr() << "\n";

        for (const auto& e : rig_.app->events()) all << "event " << e.name << ": " << e.payload << "\n";
        for (const auto& line : recent_events_snapshot()) all << "recent: " << line << "\n";
        for (const auto& call : rig_.injector.calls()) all << "typed: " << call.text << "\n";
        all << "last text: " << rig_.last_text() << "\n";
        if (auto rows = query_history("", 1000))
            for (const auto& row : *rows) all << "history: " << row.text << "\n";
        all << "connection test: " << (tested ? tested.value() : tested.error()) << "\n";
        EXPECT_TRUE(diagnostics);
        if (diagnostics) all << "diagnostics: " << diagnostics_json(*diagnostics).dump() << "\n";
        all << "report answer: " << (reported ? reported.value() : reported.error()) << "\n";
        std::ifstream stored(rig_.data_dir() / "reports" / "report-20261216-101500.json");
        all << "stored report: " << std::string(std::istreambuf_iterator<char>(stored), {}) << "\n";
        for (const auto& request : reports_.requests()) all << "posted report: " << request.body << "\n";
        return all.str();
    }

    PipelineRig rig_;
    Settings settings_;
    std::string key_;
    const Shape* shape_ = nullptr;
    std::string reply_;  // what the service replies when no shape is set
    LoopbackHttpServer ai_{[this](const HttpRequest& request) {
        if (shape_ != nullptr) return shape_->answer(sent_key(request));
        return HttpResponse::json(200, nlohmann::json{{"choices", {{{"message", {{"content", reply_}}}}}}}.dump());
    }};
    LoopbackHttpServer reports_{[](const HttpRequest&) { return HttpResponse::text(204, ""); }};
    testing::ScopedEnvVar api_base_{"KORU_API_BASE"};
};

TEST_F(EchoedKey, NoOutputHoldsTheKeyOrAPieceACutLeft) {
    std::size_t reports = 0;
    for (const std::string& key : kKeys) {
        use_key(key);
        for (const Shape& shape : kShapes) {
            SCOPED_TRACE(key + ": " + shape.name);
            shape_ = &shape;
            rig_.app->clear();
            const std::size_t asked_before = ai_.request_count();
            const std::string all = everything_after_one_take();
            ++reports;

            // The service did get the key and did send it back...
            ASSERT_EQ(ai_.request_count(), asked_before + 2);  // the take and the connection test
            EXPECT_EQ(sent_key(ai_.requests().back()), key);
            // ...and it is masked wherever it went.
            EXPECT_FALSE(holds_key_or_cut_piece(all, key)) << all;
            EXPECT_EQ(all.find(base64_text("api:" + key)), std::string::npos) << all;
            EXPECT_EQ(all.find(upper_case(key)), std::string::npos) << all;
            EXPECT_NE(all.find("***"), std::string::npos) << all;
            // Masking keeps the rest of the texts as they were.
            EXPECT_NE(all.find("stored report: {"), std::string::npos) << all;
            EXPECT_NE(all.find("recent: ai: "), std::string::npos) << all;
            EXPECT_NE(all.find("the status said: ***"), std::string::npos) << all;
        }
    }
    EXPECT_EQ(reports_.request_count(), reports);
}

// What a self-hosted service that needs no key replies, with the words that the common
// placeholders are made of.
constexpr std::string_view kPlainReply =
    "Example: the required fix is ready, 12 items, none missing; EMPTY the dummy cache of ollama "
    "(lm-studio on x86_64): not-needed, no-key, 1 by 1, sk-no-key.";

TEST_F(EchoedKey, APlaceholderKeyNeverChangesWhatIsTyped) {
    const char* const placeholders[] = {"x",      "1",          "none",       "EMPTY",  "dummy",
                                        "ollama", "lm-studio",  "not-needed", "no-key", "sk-no-key-required"};
    settings_.ai.provider = "custom";
    settings_.ai.model = "local-model";
    reply_ = std::string(kPlainReply);
    for (const char* placeholder : placeholders) {
        SCOPED_TRACE(placeholder);
        use_key(placeholder);
        const std::size_t typed_before = rig_.injector.calls().size();
        rig_.engine_says("\n 今日は晴れ");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        dictation_worker(rig_.dictation_job(settings_), rig_.deps);
        Result<std::string> tested = test_connection(settings_.ai);
        (void)::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(err, "");
        ASSERT_EQ(sent_key(ai_.requests().back()), placeholder);
        const auto calls = rig_.injector.calls();
        ASSERT_EQ(calls.size(), typed_before + 1);
        EXPECT_EQ(calls.back().text, kPlainReply);
        EXPECT_EQ(rig_.last_text(), kPlainReply);
        auto rows = query_history("", 1);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().text, kPlainReply);
        ASSERT_TRUE(tested) << tested.error();
        EXPECT_EQ(*tested, kPlainReply);
    }
}

}  // namespace
}  // namespace koru
