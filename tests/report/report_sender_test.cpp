#include "report/report_sender.h"

#include "config/app_config.h"
#include "report/safe_stamp.h"

#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>

#include "support/env_vars.h"
#include "support/loopback_http_server.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"
#include "util/recent_events.h"
#include "util/secret_mask.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

class ReportSender : public ::testing::Test {
protected:
    void SetUp() override { api_base_.set(server.url("")); }

    Report report(std::string message = "  押しても録音されない  ", bool diagnostics = false) {
        return {std::move(message), "1. 右Altを押す", "me@example.com", diagnostics};
    }
    fs::path stored(const std::string& stamp = "20261216-101500") const {
        return home.data_dir() / "reports" / ("report-" + stamp + ".json");
    }

    testing::TempHome home;
    AppState state = make_app_state(default_settings());
    HttpResponse answer = HttpResponse::text(204, "");
    LoopbackHttpServer server{[this](const HttpRequest&) { return answer; }};
    koru::testing::ScopedEnvVar api_base_{"KORU_API_BASE"};
};

TEST_F(ReportSender, StoresThenPostsAndThanks) {
    auto r = submit_report(state, report(), "20261216-101500", "2026-12-16T10:15:00+09:00");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "送信しました。ありがとうございます。");
    EXPECT_EQ(testing::read_file_bytes(stored()),
              "{\n"
              "  \"kind\": \"bug_report\",\n"
              "  \"created_at\": \"2026-12-16T10:15:00+09:00\",\n"
              "  \"report\": {\n"
              "    \"message\": \"  押しても録音されない  \",\n"
              "    \"steps\": \"1. 右Altを押す\",\n"
              "    \"email\": \"me@example.com\",\n"
              "    \"include_diagnostics\": false\n"
              "  },\n"
              "  \"diagnostics\": null\n"
              "}");
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/report");
    EXPECT_EQ(req.header("User-Agent"), "KORU/" KORU_PROJECT_VERSION);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body,
              R"({"created_at":"2026-12-16T10:15:00+09:00","diagnostics":null,"report":{"email":"me@example.com","include_diagnostics":false,"message":"  押しても録音されない  ","steps":"1. 右Altを押す"}})");
}

TEST_F(ReportSender, DiagnosticsAreAttachedWhenAskedFor) {
    push_recent_event_text("hotkey: Escで録音を破棄");
    ASSERT_TRUE(submit_report(state, report("x", true), "s", "t"));
    const std::string file = testing::read_file_bytes(stored("s"));
    EXPECT_NE(file.find("  \"diagnostics\": {\n    \"app_version\": \"" KORU_PROJECT_VERSION "\",\n    \"os\": "), std::string::npos)
        << file;
    EXPECT_NE(file.find("    \"recent_events\": [\n      \"hotkey: Escで録音を破棄\"\n    ]\n  }\n}"), std::string::npos)
        << file;
    const std::string body = server.requests().at(0).body;
    EXPECT_NE(body.find(R"("diagnostics":{"app_version":")" KORU_PROJECT_VERSION R"(","backend":"未設定","cpu":)"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("recent_events":["hotkey: Escで録音を破棄"]},"report":)"), std::string::npos) << body;
}

TEST_F(ReportSender, ABlankMessageIsRefusedBeforeAnythingIsStored) {
    auto r = submit_report(state, report(" \n\u3000\t", true), "s", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "内容が空です");
    EXPECT_FALSE(fs::exists(home.data_dir() / "reports"));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ReportSender, SafeStamps) {
    struct Case { std::string stamp, safe; };
    const Case cases[] = {
        {"20261216-101500", "20261216-101500"},
        {"2026/12/16 10:15:00", "20261216101500"},
        {std::string(40, 'a'), std::string(32, 'a')},
        {"", "report"},
        {"../../", "report"},
        {"a_b-C.d", "a_b-Cd"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_stamp(c.stamp, "report"), c.safe) << c.stamp;
}

TEST_F(ReportSender, UndeliveredReportsNameTheCauseAndTheCopy) {
    struct Case { HttpResponse reply; std::string cause; };
    const Case cases[] = {
        {HttpResponse::json(400, R"({"error":"message too long"})"), "message too long"},
        {HttpResponse::json(500, R"({"error":42})"), "HTTP 500 Internal Server Error"},
        {HttpResponse::json(500, R"(["error"])"), "HTTP 500 Internal Server Error"},
        {HttpResponse::text(404, "<html>not here</html>", "text/html"), "HTTP 404 Not Found"},
        {HttpResponse::text(599, ""), "HTTP 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        answer = c.reply;
        ::testing::internal::CaptureStderr();
        auto r = submit_report(state, report(), "20261216-101500", "t");
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "送信できませんでした（" + c.cause + "）。内容は手元に保存しました: " + stored().string());
        EXPECT_EQ(err, "[report] 送信に失敗（手元には保存済み）: " + c.cause + "\n");
        EXPECT_EQ(recent_events_snapshot().back(), "report: 送信に失敗 " + c.cause);
        EXPECT_TRUE(fs::exists(stored()));
    }
}

TEST_F(ReportSender, NoServiceStillKeepsTheCopy) {
    for (const std::string& base : {std::string(""), "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port())}) {
        // Setting a variable to "" removes it on Windows: no service configured at all,
        // which the next test covers.
        if (base.empty() && !testing::kEmptyVariablesExist) continue;
        api_base_.set(base);
        ::testing::internal::CaptureStderr();
        auto r = submit_report(state, report(), "x", "t");
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("送信できませんでした（サーバーに接続できません: ", 0), 0u) << r.error();
        EXPECT_TRUE(fs::exists(stored("x")));
    }
}

TEST_F(ReportSender, WithNoServiceConfiguredTheAnswerSaysSoAndWhereTheCopyIs) {
    if (!app_config::report_service_base().empty()) GTEST_SKIP() << "built with a report service";
    api_base_.unset();
    ::testing::internal::CaptureStderr();
    auto r = submit_report(state, report(), "20261216-101500", "t");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "送信できませんでした（報告の送信先が設定されていません）。内容は手元に保存しました: " +
                             stored().string());
    EXPECT_EQ(err, "[report] 送信に失敗（手元には保存済み）: 報告の送信先が設定されていません\n");
    EXPECT_EQ(recent_events_snapshot().back(), "report: 送信に失敗 報告の送信先が設定されていません");
    EXPECT_TRUE(fs::exists(stored()));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ReportSender, TheCopyIsPrivateAndNeitherItNorThePostHoldsTheKey) {
    const std::string key = "sk-report-9d7c5b3a1e2f4680";
    state.settings->lock()->ai.api_key = key + " ";
    // Any line may carry it: the ring is masked again, and so is what the user pasted.
    push_recent_event("ai: 整形に失敗 key " + key);
    auto r = submit_report(state, report("the error said " + key, true), "20261216-101500", "t");
    ASSERT_TRUE(r) << r.error();
    const std::string file = testing::read_file_bytes(stored());
    const std::string posted = server.requests().at(0).body;
    for (const std::string& text : {file, posted}) {
        EXPECT_FALSE(holds_secret(text, key)) << text;
        EXPECT_NE(text.find("the error said ***"), std::string::npos) << text;
        EXPECT_NE(text.find("ai: 整形に失敗 key ***"), std::string::npos) << text;
    }
    if (testing::kPosixFileModes) {
        EXPECT_EQ(testing::mode_bits(stored()), 0600u);
        EXPECT_EQ(testing::mode_bits(stored().parent_path()), 0700u);
        EXPECT_EQ(testing::mode_bits(home.data_dir()), 0700u);
    }
}

TEST_F(ReportSender, ATrailingSlashInTheBaseIsKept) {
    api_base_.set(server.url("") + "/");
    ASSERT_TRUE(submit_report(state, report(), "x", "t"));
    EXPECT_EQ(server.requests().at(0).target, "//api/report");
}

TEST_F(ReportSender, AFileInTheWayOfTheFolders) {
    fs::create_directories(home.data_dir());
    testing::write_file_bytes(home.data_dir() / "reports", "file");
    auto r = submit_report(state, report(), "x", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("保存先の作成に失敗: ", 0), 0u) << r.error();
    fs::remove(home.data_dir() / "reports");
    fs::create_directories(stored("x"));  // a folder where the file should go
    r = submit_report(state, report(), "x", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "報告の保存に失敗: " + testing::folder_in_the_way_error());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ReportArgument, ObjectOrFourElementArray) {
    auto ok = report_from_json(nlohmann::json::parse(R"({"message":"m","steps":"s","email":"","include_diagnostics":true,"extra":1})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->message, "m");
    EXPECT_TRUE(ok->include_diagnostics);
    auto arr = report_from_json(nlohmann::json::parse(R"(["m","s","e",false])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->email, "e");
    for (const char* bad : {R"({"message":"m","steps":"s","email":""})", R"({"message":1,"steps":"s","email":"","include_diagnostics":true})",
                            R"({"message":"m","steps":"s","email":"","include_diagnostics":"yes"})", R"(["m","s","e"])",
                            R"("text")", "null"})
        EXPECT_FALSE(report_from_json(nlohmann::json::parse(bad))) << bad;
}

TEST(ReportArgument, OneOfTheFourKeysGivenTwiceIsRefused) {
    struct Case {
        const char* text;
        std::optional<std::string> error;  // none: read
    };
    const Case cases[] = {
        {R"({"message":"m","steps":"s","email":"","include_diagnostics":true,"steps":"t"})", "duplicate field `steps`"},
        {R"({"include_diagnostics":true,"message":"m","steps":"s","email":"","include_diagnostics":false})",
         "duplicate field `include_diagnostics`"},
        {R"({"message":"m","message":"m","steps":"s","email":"","include_diagnostics":true,"email":""})",
         "duplicate field `message`"},
        // Keys beyond the four are ignored, also when given twice.
        {R"({"message":"m","steps":"s","email":"","include_diagnostics":true,"extra":1,"extra":2})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = report_from_json(JsonDocument::parse(c.text));
        if (c.error) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), *c.error) << c.text;
        } else {
            EXPECT_TRUE(got) << c.text << ": " << got.error();
        }
    }
}

}  // namespace
}  // namespace koru
