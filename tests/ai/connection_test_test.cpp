/*
 * Checks test_connection against a loopback server. It sends a fixed sample transcript through the
 * formatter even with ai.enabled off and returns the cleaned reply. The formatter's errors for a
 * blank key, a missing base URL and a refused connection reach the caller word for word.
 */
#include "ai/connection_test.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/format.h"
#include "support/loopback_http_server.h"

namespace koru {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

TEST(AiConnectionTest, FormatsTheSampleEvenWithFormattingSwitchedOff) {
    LoopbackHttpServer server([](const HttpRequest&) {
        return HttpResponse::json(200, R"({"choices":[{"message":{"content":"今日はテストです。"}}]})");
    });
    AiSettings ai = default_ai_settings();
    ai.enabled = false;
    ai.base_url = server.url("/v1");
    ai.api_key = "sk-test";
    auto r = test_connection(ai);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "今日はテストです。");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(json::parse(reqs[0].body)["messages"][1]["content"], build_user_message("きょうは えー てすとです"));
    // The sample in the message above is 35 bytes in UTF-8: eleven three-byte characters and two
    // ASCII spaces.
    EXPECT_EQ(kConnectionTestSample.size(), 35u);
}

TEST(AiConnectionTest, ErrorsOfTheFormatterComeBackUnchanged) {
    AiSettings ai = default_ai_settings();
    ai.api_key = " ";
    auto r = test_connection(ai);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "APIキーが未設定です");

    ai.api_key = "k";
    // A non-blank key moves the failure on to the next check, the base URL that provider custom
    // requires.
    ai.provider = "custom";
    r = test_connection(ai);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "APIのURL（base URL）が未設定です");

    ai.base_url = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/v1";
    r = test_connection(ai);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "AIに接続できません（オフライン? / " + ai.base_url + "/chat/completions）");
}

}  // namespace
}  // namespace koru
