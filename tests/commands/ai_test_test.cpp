/*
 * Tests the AI test command against a loopback HTTP server that answers with the model each
 * request named. Each test points the settings at that server, runs ai_test_body on a
 * Guarded<Settings>, and checks the result's value or error. Several tests also check that the
 * stored settings are unchanged and how many requests reached the server. The last test holds one
 * request at the server while the settings change, showing that a run keeps the settings it read
 * when it began.
 */
#include "commands/ai_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"
#include "util/task_pool.h"

namespace koru {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

// Answers with the model id that the request named, so each test can tell its own answer.
HttpResponse echo_model(const HttpRequest& q) {
    // Reads the model back out of the request body, so the reply shows which settings the run
    // actually sent.
    const std::string model = json::parse(q.body)["model"].get<std::string>();
    return HttpResponse::json(200, json{{"choices", {{{"message", {{"content", "model " + model}}}}}}}.dump());
}

// A custom provider, model "first" and a non-blank key under the server's /v1 path let a run
// succeed unless a test changes one of these fields.
Settings settings_for(const LoopbackHttpServer& server) {
    Settings s = default_settings();
    s.ai.provider = "custom";
    s.ai.base_url = server.url("/v1");
    s.ai.model = "first";
    s.ai.api_key = "sk-test";
    return s;
}

TEST(AiTestCommand, RunsOnACopyOfTheAiSettings) {
    LoopbackHttpServer server(echo_model);
    Guarded<Settings> settings(settings_for(server));
    auto r = ai_test_body(settings);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "model first");
    EXPECT_EQ(settings.lock()->ai.model, "first");
}

TEST(AiTestCommand, ARetiredModelGoesOutAsTheDefaultAndStaysStored) {
    LoopbackHttpServer server(echo_model);
    Settings s = settings_for(server);
    s.ai.provider = "openai";
    s.ai.model = "gpt-4o";
    Guarded<Settings> settings(s);
    auto r = ai_test_body(settings);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "model gpt-6-luna");
    EXPECT_EQ(settings.lock()->ai.model, "gpt-4o");
}

TEST(AiTestCommand, ABlankKeySendsNothing) {
    LoopbackHttpServer server(echo_model);
    Settings s = settings_for(server);
    // An ideographic space followed by an ASCII space counts as a blank key, so the command fails
    // before sending any request.
    s.ai.api_key = "\u3000 ";
    Guarded<Settings> settings(s);
    auto r = ai_test_body(settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "APIキーが未設定です");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(AiTestCommand, APoisonedSettingsLockIsAnsweredWithAnError) {
    LoopbackHttpServer server(echo_model);
    Guarded<Settings> settings(settings_for(server));
    // Runs the body on the pool, where locking the poisoned settings must produce an error result
    // instead of a request.
    settings.poison();
    auto r = spawn_task([&] { return ai_test_body(settings); }).get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "設定ロック失敗");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(AiTestCommand, TestsOnThePoolEachGetTheirOwnAnswerAndIgnoreLaterChanges) {
    // The first request is held at the server until the settings have been changed.
    std::mutex m;
    std::condition_variable cv;
    bool first_arrived = false, release = false;
    LoopbackHttpServer server([&](const HttpRequest& q) {
        if (json::parse(q.body)["model"] == "first") {
            std::unique_lock<std::mutex> lock(m);
            first_arrived = true;
            cv.notify_all();
            // Blocks this server thread until the test sets release, keeping the first run waiting
            // for its answer.
            cv.wait(lock, [&] { return release; });
        }
        return echo_model(q);
    });
    Guarded<Settings> settings(settings_for(server));
    auto first = spawn_task([&] { return ai_test_body(settings); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return first_arrived; });
    }
    // The first run has already sent its request by now, so this change can reach only the second
    // run.
    settings.lock()->ai.model = "second";
    auto second = spawn_task([&] { return ai_test_body(settings); });
    auto r2 = second.get();  // answered while the first is still held
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // After release, the first run still reports the model it read before the change.
    auto r1 = first.get();
    ASSERT_TRUE(r1.ok()) << r1.error();
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(*r1, "model first");
    EXPECT_EQ(*r2, "model second");
}

}  // namespace
}  // namespace koru
