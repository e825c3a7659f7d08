/*
 * Checks the pure helpers that turn text into AI request bodies and turn replies and failures back
 * into text for the user. The model name picks a family and a reasoning effort, and the prompt's
 * length sets the reply's token limit. messages_body and write_request_body build the serialised
 * request. Three readers pull the reply text out of chat, responses and messages shaped JSON. The
 * describe_ functions turn an HTTP status, a code in the body, or a send failure into a message,
 * cutting long details and masking a key that the cut splits.
 */
#include "ai/wire.h"

#include <gtest/gtest.h>

namespace koru {
namespace {

using nlohmann::json;

// In every case shown, a family needs its word followed by a hyphen and more; the match is
// case-sensitive, so a bare word, "Claude-haiku", an unknown prefix or the empty name all fall to
// other.
TEST(AiWire, KieModelFamilyByPrefix) {
    struct Case {
        const char* model;
        KieModelFamily family;
    };
    const Case cases[] = {
        {"claude-haiku-5-5", KieModelFamily::claude}, {"deepseek-v4-1-flash", KieModelFamily::deepseek},
        {"gpt-6-luna", KieModelFamily::gpt},          {"gemini-3-8-flash-openai", KieModelFamily::other},
        {"gpt", KieModelFamily::other},               {"claude", KieModelFamily::other},
        {"Claude-haiku", KieModelFamily::other},      {"deepseek", KieModelFamily::other},
        {"", KieModelFamily::other},
    };
    for (const auto& c : cases) EXPECT_EQ(kie_model_family(c.model), c.family) << c.model;
}

TEST(AiWire, ReplyTokenLimitCountsCharacters) {
    // The limit is 512 plus 3 per character, capped at 8192: 100 characters give 512 + 300 = 812,
    // 2559 give 8189, and from 2560 on (512 + 7680) the cap holds.
    EXPECT_EQ(reply_token_limit(""), 512u);
    EXPECT_EQ(reply_token_limit(std::string(100, 'a')), 812u);
    std::string kanji;
    // Each of these characters is three bytes in UTF-8, so the string is 300 bytes; counting bytes
    // would give 512 + 900 = 1412.
    for (int i = 0; i < 100; ++i) kanji += "漢";
    EXPECT_EQ(reply_token_limit(kanji), 812u);  // characters, not bytes
    EXPECT_EQ(reply_token_limit(std::string(2559, 'a')), 8189u);
    EXPECT_EQ(reply_token_limit(std::string(2560, 'a')), 8192u);
    EXPECT_EQ(reply_token_limit(std::string(100000, 'a')), 8192u);
}

TEST(AiWire, ReasoningEffort) {
    // Only these three exact names get "none"; a near miss by version, letter case, a trailing
    // space or the empty name gets "low".
    for (const char* m : {"gpt-6-luna", "gpt-6.1-terra", "gpt-6-sol"}) EXPECT_EQ(reasoning_effort_for_model(m), "none") << m;
    for (const char* m : {"gpt-6.1-sol", "gpt-6-astra", "GPT-6-luna", "gpt-6-luna ", ""})
        EXPECT_EQ(reasoning_effort_for_model(m), "low") << m;
}

TEST(AiWire, BodiesAreCompactWithSortedKeysAndPlainEscapes) {
    const std::string text = "a\"b\\c/d\x01\x1f\b\f\n\r\té日本";
    // messages_body puts the system text under its own key and the text as the single user
    // message, with stream false and max_tokens taken from reply_token_limit of that same text.
    EXPECT_EQ(write_request_body(messages_body("m", "s", text)),
              R"({"max_tokens":)" + std::to_string(reply_token_limit(text)) +
                  R"(,"messages":[{"content":"a\"b\\c/d\u0001\u001f\b\f\n\r\té日本","role":"user"}],)"
                  R"("model":"m","stream":false,"system":"s"})");
    // Text that is not UTF-8 cannot stop a request.
    EXPECT_EQ(write_request_body(json{{"t", std::string("a\xff")}}), "{\"t\":\"a\xef\xbf\xbd\"}");
}

// Only the first choice counts, so an empty first reply hides the second. A content array yields
// the joined string texts of its parts, skipping a part whose text is missing or not a string. Any
// other shape gives an empty string.
TEST(AiWire, ChatReplyReader) {
    struct Case {
        const char* reply;
        const char* text;
    };
    const Case cases[] = {
        {R"({"choices":[{"message":{"content":"整形済み"}}]})", "整形済み"},
        {R"({"choices":[{"message":{"content":""}},{"message":{"content":"second"}}]})", ""},
        {R"({"choices":[{"message":{"content":null}}]})", ""},
        {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"text":"b"},{"type":"image"},{"text":7}]}}]})", "ab"},
        {R"({"choices":[]})", ""},
        {R"({"choices":{"message":{"content":"x"}}})", ""},
        {R"({"choices":[{"message":"x"}]})", ""},
        {R"({"choices":[{"message":{"content":42}}]})", ""},
        {R"([1,2])", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_chat_reply(json::parse(c.reply)), c.text) << c.reply;
}

// A string output_text wins even when it is empty. Any other output_text sends the reader to
// output, where only items typed message count. Within them, parts typed output_text or text,
// untyped parts, or parts with a non-string type are joined, so refusal parts and reasoning items
// drop out.
TEST(AiWire, ResponsesReplyReader) {
    struct Case {
        const char* reply;
        const char* text;
    };
    const Case cases[] = {
        {R"({"output_text":"直接"})", "直接"},
        {R"({"output_text":"","output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}]})", ""},
        {R"({"output_text":5,"output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}]})", "x"},
        {R"({"output":[{"type":"reasoning","content":[{"text":"thinking"}]},)"
         R"({"type":"message","content":[{"type":"output_text","text":"a"},{"type":"text","text":"b"},)"
         R"({"text":"c"},{"type":7,"text":"d"},{"type":"refusal","text":"no"},{"type":"text","text":1}]},)"
         R"({"type":"message","content":[{"type":"output_text","text":"e"}]}]})",
         "abcde"},
        {R"({"output":[{"type":"message","content":"flat"}]})", ""},
        {R"({"output":{"type":"message"}})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_responses_reply(json::parse(c.reply)), c.text) << c.reply;
}

// Unlike the chat and responses readers, this one takes only parts whose type is exactly "text",
// so an untyped part is left out; content that is not an array gives an empty string.
TEST(AiWire, MessagesReplyReader) {
    struct Case {
        const char* reply;
        const char* text;
    };
    const Case cases[] = {
        {R"({"content":[{"type":"text","text":"前"},{"type":"tool_use","text":"x"},{"type":"text","text":"後"}]})", "前後"},
        {R"({"content":[{"text":"untyped"},{"type":"thinking","thinking":"t"}]})", ""},
        {R"({"content":"plain"})", ""},
        {R"({"content":[]})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_messages_reply(json::parse(c.reply)), c.text) << c.reply;
}

TEST(AiWire, HttpErrorTexts) {
    // The page is longer than 200 characters, so with no error key its raw body is cut to the
    // first 200.
    const std::string page = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(300, 'x') + "</body></html>";
    struct Case {
        long status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {401, R"({"error":{"message":"Incorrect API key provided"}})",
         "APIキーが正しくないか、権限がありません（401）: Incorrect API key provided"},
        {403, R"({"error":"forbidden"})", "APIキーが正しくないか、権限がありません（403）: forbidden"},
        {404, R"({"error":{"message":"The model does not exist","type":"invalid_request_error"}})",
         "モデル名かAPIのURLが正しくありません（404）: The model does not exist"},
        {429, R"({"error":{"message":")" + std::string(250, 'r') + R"("}})",
         "APIの利用上限に達しました（429）: " + std::string(250, 'r')},
        {402, R"({"error":{"message":"pay"}})", "AIがエラーを返しました（402）: pay"},
        {410, "gone", "AIがエラーを返しました（410）: gone"},
        {502, page, "AIがエラーを返しました（502）: " + page.substr(0, 200)},
        {500, R"({"error":{"code":1}})", R"(AIがエラーを返しました（500）: {"error":{"code":1}})"},
        {500, R"({"error":{"message":5}})", R"(AIがエラーを返しました（500）: {"error":{"message":5}})"},
        {400, R"({"message":"no error key"})", R"(AIがエラーを返しました（400）: {"message":"no error key"})"},
        {301, "", "AIがエラーを返しました（301）: "},
        {503, std::string(150, 'x') + std::string(100, 'x').replace(0, 0, "日本語"),
         "AIがエラーを返しました（503）: " + std::string(150, 'x') + "日本語" + std::string(47, 'x')},
    };
    // 401 and 403 share one text, 404 and 429 each have their own, and any other status gets the
    // generic text. The detail is error.message or a string error, else the raw body cut to 200
    // characters. The 429 row keeps an extracted 250-character message whole. The 503 row cuts by
    // characters: 150 x, three kanji and 47 x make 200.
    for (const auto& c : cases) EXPECT_EQ(describe_http_error(c.status, c.body), c.text) << c.status;
}

// Code 200, a string code, 404.0, 4e2, the largest unsigned 64-bit number, a missing code and a
// top-level array all give no text; 0 and -1 still count as failures.
TEST(AiWire, BodyCodeTexts) {
    struct Case {
        const char* reply;
        const char* text;  // nullptr: not a failure
    };
    const Case cases[] = {
        {R"({"code":200,"msg":"ok"})", nullptr},
        {R"({"code":"500","msg":"string code"})", nullptr},
        {R"({"code":404.0})", nullptr},
        {R"({"code":4e2})", nullptr},
        {R"({"code":18446744073709551615})", nullptr},
        {R"({"msg":"no code"})", nullptr},
        {R"([{"code":500}])", nullptr},
        {R"({"code":401,"msg":"bad key"})", "APIキーが正しくないか、権限がありません（401）: bad key"},
        {R"({"code":403,"msg":"denied"})", "APIキーが正しくないか、権限がありません（403）: denied"},
        {R"({"code":402,"msg":"残高不足"})", "APIの残高（クレジット）が不足しています（402）: 残高不足"},
        {R"({"code":404,"msg":"no model"})", "このモデルは利用できません（404）: no model"},
        {R"({"code":410,"msg":"retired"})", "このモデルは利用できません（410）: retired"},
        {R"({"code":429,"msg":"slow down"})", "APIの利用上限に達しました（429）: slow down"},
        {R"({"code":0})", "AIがエラーを返しました（0）: "},
        {R"({"code":-1,"msg":{"nested":true}})", "AIがエラーを返しました（-1）: "},
        {R"({"code":500,"msg":"internal"})", "AIがエラーを返しました（500）: internal"},
    };
    // Unlike the HTTP texts, 402 gets its own text about the balance and 410 shares 404's; a msg
    // that is not a string leaves the detail empty.
    for (const auto& c : cases) {
        auto text = describe_body_code(json::parse(c.reply));
        if (c.text == nullptr) {
            EXPECT_FALSE(text.has_value()) << c.reply;
        } else {
            ASSERT_TRUE(text.has_value()) << c.reply;
            EXPECT_EQ(*text, c.text) << c.reply;
        }
    }
    std::string long_msg;
    for (int i = 0; i < 250; ++i) long_msg += "あ";
    // 250 characters come back as 200, so msg is cut by characters just as the HTTP detail is.
    auto cut = describe_body_code(json{{"code", 500}, {"msg", long_msg}});
    ASSERT_TRUE(cut.has_value());
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += "あ";
    EXPECT_EQ(*cut, "AIがエラーを返しました（500）: " + first200);
}

TEST(AiWire, AMessageCutInsideTheKeyLosesThePieceLeft) {
    // The key is 23 characters, the first 7 being "sk-cut-", so 190 dots plus 10 key characters
    // reach the 200-character cut three characters past that prefix.
    const std::string key = "sk-cut-4f9a2c7e1b8d6035";
    struct Case {
        std::string body;  // a 502 page, or the "msg" of a body code
        std::string message;
    };
    const Case cases[] = {
        // Cut three characters into the part after "sk-cut-".
        {std::string(190, '.') + key, std::string(190, '.') + "***"},
        // Cut right after the prefix every key of the kind has: nothing of the key is left.
        {std::string(193, '.') + key, std::string(193, '.') + "sk-cut-"},
        // Not cut: the whole key is masked later with the rest of the error text.
        {std::string(150, '.') + key, std::string(150, '.') + key},
        // Cut, but the text does not end inside the key.
        {std::string(250, '.') + key, std::string(200, '.')},
    };
    // Each body goes through both describers with the key, and both must give the same detail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(describe_http_error(502, c.body, key), "AIがエラーを返しました（502）: " + c.message);
        auto coded = describe_body_code(json{{"code", 500}, {"msg", c.body}}, key);
        ASSERT_TRUE(coded.has_value());
        EXPECT_EQ(*coded, "AIがエラーを返しました（500）: " + c.message);
    }
}

// A timeout gives a fixed text without the library's message, a failed connection names the URL
// instead, and only the other kind passes the library's message through.
TEST(AiWire, SendErrorTexts) {
    const std::string url = "https://api.example.invalid/v1/chat/completions";
    EXPECT_EQ(describe_send_error({SendFailure::Kind::timeout, "Operation timed out"}, url),
              "AIの応答が 20秒以内に返りませんでした");
    EXPECT_EQ(describe_send_error({SendFailure::Kind::connect, "Could not resolve host"}, url),
              "AIに接続できません（オフライン? / https://api.example.invalid/v1/chat/completions）");
    EXPECT_EQ(describe_send_error({SendFailure::Kind::other, "Weird server reply"}, url),
              "AIへの送信に失敗しました: Weird server reply");
}

}  // namespace
}  // namespace koru
