// The HTTP exchange against a loopback server that speaks plain HTTP/1.1.
#include "ai/http.h"

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"
#include "util/recent_events.h"

namespace koru {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

// Default settings with only the key replaced, so the trimming and control-character checks on
// keys can be driven directly.
AiSettings settings_with_key(std::string key) {
    AiSettings ai = default_ai_settings();
    ai.api_key = std::move(key);
    return ai;
}

// Serialized with sorted keys, this goes out as {"messages":[],"model":"m"}, which the first test
// checks byte for byte.
const json kBody = {{"model", "m"}, {"messages", json::array()}};

TEST(AiHttp, BearerCredentialsAndTheRequestHead) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true})"); });
    // The key is trimmed of Unicode white space at both ends, ideographic space and tab included,
    // before it becomes the Bearer value.
    auto r = post_ai_request(server.url("/v1/chat/completions"), kBody, settings_with_key(" \u3000sk-test\t"), false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json({{"ok", true}}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const HttpRequest& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/v1/chat/completions");
    EXPECT_EQ(q.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    // KORU_PROJECT_VERSION must be a string-literal macro, since it is joined to "KORU/" by
    // literal concatenation.
    EXPECT_EQ(q.header("User-Agent"), "KORU/" KORU_PROJECT_VERSION);
    EXPECT_FALSE(q.header("x-api-key"));
    EXPECT_FALSE(q.header("anthropic-version"));
    // With no Expect header the body goes out at once, without waiting for a 100-continue.
    EXPECT_FALSE(q.header("Expect"));
    EXPECT_EQ(q.body, R"({"messages":[],"model":"m"})");
}

TEST(AiHttp, KeyHeaderCredentials) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
    // key_header = true switches to x-api-key plus a fixed anthropic-version and drops
    // Authorization.
    auto r = post_ai_request(server.url("/v1/messages"), kBody, settings_with_key("sk-ant"), true);
    ASSERT_TRUE(r.ok()) << r.error();
    auto q = server.requests().at(0);
    EXPECT_EQ(q.header("x-api-key"), "sk-ant");
    EXPECT_EQ(q.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(q.header("Authorization"));
}

TEST(AiHttp, ErrorStatusesAndBodyCodes) {
    const std::string html = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1>" +
                             std::string(250, '.') + "</body></html>";
    struct Case {
        HttpResponse response;
        std::string text;
    };
    // 401 and 403 share one message, 404 and 429 have their own, and other statuses get the
    // generic one. The detail comes from error.message or from a plain error string, and a
    // non-JSON body is quoted instead, cut to its first 200 bytes. A 200 whose JSON has a numeric
    // code is an error too, with msg as the detail and 404 and 402 worded specially; even code 0
    // counts.
    const Case cases[] = {
        {HttpResponse::json(401, R"({"error":{"message":"Incorrect API key provided: sk-te****"}})"),
         "APIキーが正しくないか、権限がありません（401）: Incorrect API key provided: sk-te****"},
        {HttpResponse::json(403, R"({"error":"not allowed"})"), "APIキーが正しくないか、権限がありません（403）: not allowed"},
        {HttpResponse::json(404, R"({"error":{"message":"model not found"}})"),
         "モデル名かAPIのURLが正しくありません（404）: model not found"},
        {HttpResponse::json(429, R"({"error":{"message":"Rate limit reached"}})"), "APIの利用上限に達しました（429）: Rate limit reached"},
        {HttpResponse::json(402, R"({"error":{"message":"Insufficient Balance"}})"), "AIがエラーを返しました（402）: Insufficient Balance"},
        {HttpResponse::json(410, R"({"error":{"message":"gone"}})"), "AIがエラーを返しました（410）: gone"},
        {HttpResponse::text(502, html, "text/html"), "AIがエラーを返しました（502）: " + html.substr(0, 200)},
        {HttpResponse::json(200, R"({"code":404,"msg":"model not supported"})"), "このモデルは利用できません（404）: model not supported"},
        {HttpResponse::json(200, R"({"code":402,"msg":"credits insufficient"})"),
         "APIの残高（クレジット）が不足しています（402）: credits insufficient"},
        {HttpResponse::json(200, R"({"code":0})"), "AIがエラーを返しました（0）: "},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const HttpRequest&) { return c.response; });
        auto r = post_ai_request(server.url("/chat/completions"), kBody, settings_with_key("sk-secret-key"), false);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
}

// Only a numeric code marks a 200 as failed, so with the string "500" the body is returned as it
// is.
TEST(AiHttp, A200WithAStringCodeIsAReply) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::json(200, R"({"code":"500","data":1})"); });
    auto r = post_ai_request(server.url("/x"), kBody, settings_with_key("k"), false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["data"], 1);
}

TEST(AiHttp, A200BodyThatIsNotJson) {
    // The declared Content-Length of 500 over a 12-byte body leaves the body shorter than
    // announced.
    HttpResponse cut_off = HttpResponse::json(200, R"({"choices":[)");
    cut_off.send_length = false;
    cut_off.headers.emplace_back("Content-Length", "500");  // promises more than it sends
    const HttpResponse cases[] = {
        HttpResponse::text(200, "<html>OK</html>", "text/html"),
        HttpResponse::json(200, ""),
        cut_off,
    };
    for (const auto& response : cases) {
        LoopbackHttpServer server([&](const HttpRequest&) { return response; });
        auto r = post_ai_request(server.url("/x"), kBody, settings_with_key("k"), false);
        ASSERT_FALSE(r.ok());
        const std::string prefix = "応答を解釈できません: ";
        EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
        // After the fixed prefix each error carries the reader's own description, whether the
        // bytes were HTML, empty or cut short.
        EXPECT_GT(r.error().size(), prefix.size()) << "the reader's description follows";
    }
}

TEST(AiHttp, BodyTextIsDecodedByItsMarkOrCharset) {
    // A UTF-16LE body with its FF FE mark parses although the header claims utf-8, because the
    // mark outranks the charset.
    std::string utf16le = "\xFF\xFE";
    for (char c : std::string(R"({"t":"ok"})")) {
        utf16le += c;
        utf16le += '\0';
    }
    LoopbackHttpServer server([&](const HttpRequest&) { return HttpResponse::text(200, utf16le, "application/json; charset=utf-8"); });
    auto r = post_ai_request(server.url("/x"), kBody, settings_with_key("k"), false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["t"], "ok");

    struct Case {
        std::string bytes;
        const char* content_type;
        std::string text;
    };
    // Without a charset the bytes are read as UTF-8 with ill-formed bytes replaced by U+FFFD, and
    // a UTF-8 mark outranks an iso-8859-1 charset and is removed. The parameter name is matched
    // case-insensitively and its quotes are stripped, and under that Latin label 0xE9 and 0x80
    // become é and the euro sign. UTF-16BE is honoured without a mark, an unpaired high surrogate
    // after an FE FF mark becomes U+FFFD, and an unknown charset falls back to UTF-8.
    const Case cases[] = {
        {"日本", "application/json", "日本"},
        {"a\xff" "b", "", "a\xEF\xBF\xBD" "b"},
        {"\xEF\xBB\xBF{}", "text/plain; charset=iso-8859-1", "{}"},
        {"caf\xe9 \x80", "text/html; Charset=\"ISO-8859-1\"", "café €"},
        {std::string("\x00h\x00i", 4), "application/json; charset=UTF-16BE", "hi"},
        {std::string("\xFE\xFF\x00h\xD8\x00", 6), "", "h\xEF\xBF\xBD"},
        {"x", "text/plain; charset=koi8-unknown", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.content_type;
}

TEST(AiHttp, ARefusedConnection) {
    // Nothing listens on unused_port, so the connection is refused, and the message names the full
    // URL.
    const std::string url = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/v1/chat/completions";
    auto r = post_ai_request(url, kBody, settings_with_key("k"), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "AIに接続できません（オフライン? / " + url + "）");
}

TEST(AiHttp, AServerThatClosesWithoutAnswering) {
    LoopbackHttpServer server([](const HttpRequest&) {
        HttpResponse r;
        // The server drops the connection without any response, which is reported as a send
        // failure rather than as an HTTP status.
        r.close_silently = true;
        return r;
    });
    auto r = post_ai_request(server.url("/x"), kBody, settings_with_key("k"), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("AIへの送信に失敗しました: ", 0), 0u) << r.error();
}

TEST(AiHttp, ARedirectIsNotFollowed) {
    LoopbackHttpServer server([](const HttpRequest& q) {
        if (q.target == "/elsewhere") return HttpResponse::json(200, "{}");
        HttpResponse r = HttpResponse::text(302, "");
        r.headers.emplace_back("Location", "/elsewhere");
        return r;
    });
    // The 302 comes back as an error with an empty detail because its body is empty, and a request
    // count of 1 shows /elsewhere was never fetched.
    auto r = post_ai_request(server.url("/x"), kBody, settings_with_key("k"), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "AIがエラーを返しました（302）: ");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(AiHttp, RequestsThatNeverLeaveTheMachine) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
    struct Case {
        std::string url;
        std::string key;
        std::string text;
    };
    // Line feed, carriage return and DEL inside the key are rejected before connecting, which
    // keeps them out of the header block, and schemes other than http and https are rejected as
    // well.
    const Case cases[] = {
        {server.url("/x"), "sk-line\nX-Injected: 1", "AIへの送信に失敗しました: APIキーに制御文字が含まれています"},
        {server.url("/x"), "sk-cr\rx", "AIへの送信に失敗しました: APIキーに制御文字が含まれています"},
        {server.url("/x"), "sk-del\x7fx", "AIへの送信に失敗しました: APIキーに制御文字が含まれています"},
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", "k",
         "AIへの送信に失敗しました: http と https 以外のURLには送れません"},
        {"file:///etc/passwd", "k", "AIへの送信に失敗しました: http と https 以外のURLには送れません"},
    };
    for (const auto& c : cases) {
        auto r = post_ai_request(c.url, kBody, settings_with_key(c.key), false);
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error(), c.text);
    }
    // Not absolute URLs: no scheme is guessed.
    for (std::string url : {std::string("127.0.0.1:") + std::to_string(server.port()) + "/x", std::string("/chat/completions"),
                            std::string("not a url/chat/completions"), std::string("http://127.0.0.1:") +
                                                                          std::to_string(server.port()) + "/a b"}) {
        // A URL without a scheme, a bare path, free text and a path with a raw space all fail
        // before sending, with the send-failure prefix.
        auto r = post_ai_request(url, kBody, settings_with_key("k"), false);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().rfind("AIへの送信に失敗しました: ", 0), 0u) << r.error();
    }
    // Neither loop reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(AiHttp, TheKeyAppearsNowhereButItsHeader) {
    const std::string key = "sk-very-secret-0123456789";
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::json(401, R"({"error":{"message":"bad"}})"); });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams stay captured for the whole loop, so any print of the key would be caught.
    std::vector<std::string> errors;
    for (bool key_header : {false, true}) {
        auto r = post_ai_request(server.url("/x"), kBody, settings_with_key(key), key_header);
        errors.push_back(r.ok() ? "" : r.error());
        auto bad = post_ai_request(server.url("/x"), kBody, settings_with_key(key + "\n"), key_header);  // trimmed away
        errors.push_back(bad.ok() ? "" : bad.error());
        // A line feed inside the key is not trimmed away, so this call is rejected without a
        // request.
        auto inner = post_ai_request(server.url("/x"), kBody, settings_with_key("a\n" + key), key_header);
        errors.push_back(inner.ok() ? "" : inner.error());
        auto refused = post_ai_request("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()), kBody,
                                       settings_with_key(key), key_header);
        errors.push_back(refused.ok() ? "" : refused.error());
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find(key), std::string::npos);
    EXPECT_EQ(err.find(key), std::string::npos);
    for (const auto& e : errors) {
        EXPECT_FALSE(e.empty());
        EXPECT_EQ(e.find(key), std::string::npos) << e;
    }
    // Every line returned by recent_events_snapshot is checked for the key as well.
    for (const auto& line : recent_events_snapshot()) EXPECT_EQ(line.find(key), std::string::npos) << line;
    // 4 = two header modes times the two keys that pass: the plain one and the one whose trailing
    // line feed is trimmed.
    EXPECT_EQ(server.request_count(), 4u);  // the two keys with a line feed inside never went out
}

TEST(AiHttp, AReplyThatNeverComesTimesOutAfterTwentySeconds) {
    LoopbackHttpServer server([](const HttpRequest&) {
        HttpResponse r;
        // The connection stays open with no answer, and the request gives up after twenty seconds,
        // so this test takes at least that long.
        r.never_reply = true;
        return r;
    });
    auto r = post_ai_request(server.url("/x"), kBody, settings_with_key("k"), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "AIの応答が 20秒以内に返りませんでした");
}

TEST(AiHttp, EachRequestBuildsItsOwnClient) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
    // Three requests in a row all succeed against a server that closes every connection.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(post_ai_request(server.url("/x"), kBody, settings_with_key("k"), false).ok());
    EXPECT_EQ(server.request_count(), 3u);  // the server closes each connection; none is reused
    auto a = build_ai_client();
    auto b = build_ai_client();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    // Two clients built back to back hold distinct handle objects, so no handle is shared between
    // them.
    EXPECT_NE(&a->handle(), &b->handle());
}

}  // namespace
}  // namespace koru
