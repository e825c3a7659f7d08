// The loopback server is what the HTTP tests stand on; check it with libcurl itself.
#include "support/loopback_http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace koru::testing {
namespace {

// libcurl write callback that appends each received piece to the std::string given as
// CURLOPT_WRITEDATA. It returns the full byte count, because any other return makes libcurl abort
// the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

TEST(LoopbackHttpServer, RecordsTheRequestAndSendsTheAnswer) {
    LoopbackHttpServer server([](const HttpRequest& r) {
        // The echoed length is in bytes: the posted body has 8 ASCII bytes plus two characters of
        // three UTF-8 bytes each, giving the expected 14.
        return HttpResponse::json(200, "{\"echo\":" + std::to_string(r.body.size()) + "}");
    });
    CURL* curl = curl_easy_init();
    std::string body;
    // The header list must live until curl_easy_perform is done, so it is freed only afterwards.
    curl_slist* headers = curl_slist_append(nullptr, "X-Test: 1");
    curl_easy_setopt(curl, CURLOPT_URL, server.url("/v1/chat?x=1").c_str());
    // Setting POST fields makes libcurl send a POST, which the recorded method must show.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{\"a\":\"日本\"}");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "{\"echo\":14}");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat?x=1");
    // The header was sent as "X-Test", so looking it up as "x-test" expects a case-insensitive
    // match.
    EXPECT_EQ(reqs[0].header("x-test"), "1");
    EXPECT_EQ(reqs[0].body, "{\"a\":\"日本\"}");
}

TEST(LoopbackHttpServer, StreamsChunksWithoutLength) {
    LoopbackHttpServer server([](const HttpRequest&) {
        HttpResponse r;
        r.chunks = {"abc", "def", "g"};
        // With no length sent, the client reads until the server ends the body, and the delayed
        // chunks must still arrive whole and in order.
        r.send_length = false;
        r.chunk_delay = std::chrono::milliseconds(5);
        return r;
    });
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, server.url("/file").c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    EXPECT_EQ(body, "abcdefg");
}

TEST(LoopbackHttpServer, AnUnansweredRequestEndsWithTheServer) {
    // The server is held by pointer so it can be destroyed explicitly while its unanswered
    // connection is still open.
    auto server = std::make_unique<LoopbackHttpServer>([](const HttpRequest&) {
        HttpResponse r;
        r.never_reply = true;
        return r;
    });
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, server->url("/").c_str());
    // never_reply leaves the request open with no answer, so only this 300 ms limit ends the
    // transfer, as a timeout.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OPERATION_TIMEDOUT);
    curl_easy_cleanup(curl);
    server.reset();  // joins the waiting connection
}

}  // namespace
}  // namespace koru::testing
