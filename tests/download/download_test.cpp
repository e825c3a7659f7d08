/*
 * Tests download_with_progress, which fetches a URL with GET, writes to a .part file beside the
 * destination, sends download-progress events on the app handle, checks an optional SHA-256 and
 * then moves the file into place, recording the digest among recent events. A loopback HTTP server
 * shapes each reply: chunks, delays between them, and whether a Content-Length is sent.
 * DownloadOptions can widen the redirect schemes and shorten the stall limit. The cases cover
 * progress reporting, failed statuses, cut and stalled bodies, digest checks, a concurrent second
 * download and paths blocked by other files.
 */
#include "download/download.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/loopback_http_server.h"
#include "support/platform_differences.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"
#include "util/recent_events.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;
using testing::RecordingAppHandle;

// The SHA-256 of an empty body, as the empty-body test checks through the recent-events line.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The SHA-256 of the three bytes "abc", which several servers below return.
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class Download : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir); }

    // Each recorded payload is parsed so that fields are compared as JSON values rather than by
    // text.
    std::vector<nlohmann::json> progress() const {
        std::vector<nlohmann::json> out;
        for (const auto& p : app.payloads("download-progress")) out.push_back(nlohmann::json::parse(p));
        return out;
    }

    fs::path dir = testing::make_temp_dir("koru-dl");
    fs::path dest = dir / "models" / "ggml-small.bin";
    // The partial name replaces the extension of the destination, matching partial_path_for below.
    fs::path partial = dir / "models" / "ggml-small.part";
    RecordingAppHandle app;
};

// The percent is truncated and 0 when the total is unknown: 999 of 1000 gives 99 and 1 of 3 gives
// 33, while 3000 of 1000 gives 255 rather than 300.
TEST(DownloadHelpers, PercentAndPartialNames) {
    struct Case { std::uint64_t received, total; int percent; };
    for (const Case c : {Case{0, 0, 0}, {5, 0, 0}, {0, 10, 0}, {999, 1000, 99}, {1000, 1000, 100},
                         {3000, 1000, 255}, {1, 3, 33}})
        EXPECT_EQ(download_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
    EXPECT_EQ(partial_path_for("/t/ggml-small.bin"), "/t/ggml-small.part");
    // Only the last extension is replaced, so the dots in 12.4.0 stay; a name without an extension
    // gets .part appended.
    EXPECT_EQ(partial_path_for("/t/koru-whisper-cublas-12.4.0-bin-x64.zip"), "/t/koru-whisper-cublas-12.4.0-bin-x64.part");
    EXPECT_EQ(partial_path_for("/t/noext"), "/t/noext.part");
    EXPECT_EQ(download_progress_json({"model", "small", 5, 10, 50}),
              R"({"kind":"model","label":"small","received":5,"total":10,"percent":50})");
}

TEST_F(Download, WithLengthReportsEachPercentOnceAndEndsAtHundred) {
    // 200 pieces of 50 bytes make a 10000-byte body, enough for the percent to pass through many
    // values.
    std::vector<std::string> chunks(200, std::string(50, 'x'));  // 10000 bytes in 200 pieces
    LoopbackHttpServer server([&](const HttpRequest&) {
        HttpResponse r;
        r.chunks = chunks;
        r.chunk_delay = std::chrono::milliseconds(1);
        return r;
    });
    // The query string in the URL does not affect the file name, which comes only from dest.
    ASSERT_TRUE(download_with_progress(app, server.url("/ggml-small.bin?download=true"), dest, "model", "small",
                                       std::nullopt));
    EXPECT_EQ(fs::file_size(dest), 10000u);
    EXPECT_FALSE(fs::exists(partial));
    const auto events = progress();
    ASSERT_FALSE(events.empty());
    int last = -1;
    for (const auto& e : events) {
        EXPECT_EQ(e["kind"], "model");
        EXPECT_EQ(e["label"], "small");
        EXPECT_EQ(e["total"], 10000);
        // Strictly rising percents show that an event is sent only when the whole-number percent
        // changes.
        EXPECT_GT(e["percent"].get<int>(), last) << "percent only sent when it changes";
        last = e["percent"];
    }
    EXPECT_EQ(events.back()["percent"], 100);
    EXPECT_EQ(events.back()["received"], 10000);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("User-Agent"), "KORU");
}

// Without a length the total is 0, and only one event is sent, at the first chunk, even though two
// chunks arrive.
TEST_F(Download, WithoutLengthSendsOneEventAtTheFirstChunk) {
    LoopbackHttpServer server([](const HttpRequest&) {
        HttpResponse r;
        r.chunks = {"ab", "c"};
        r.chunk_delay = std::chrono::milliseconds(20);
        r.send_length = false;
        return r;
    });
    ASSERT_TRUE(download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt));
    const auto events = progress();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["total"], 0);
    EXPECT_EQ(events[0]["percent"], 0);
    EXPECT_EQ(testing::read_file_bytes(dest), "abc");
    EXPECT_EQ(recent_events_snapshot().back(), std::string("download: small sha256=") + kAbcSha256);
}

// An empty body sends no event at all, yet the destination file is still created empty.
TEST_F(Download, AnEmptyBodySendsNothingAndLeavesAnEmptyFile) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, ""); });
    ASSERT_TRUE(download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt));
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
    EXPECT_EQ(recent_events_snapshot().back(), std::string("download: small sha256=") + kEmptySha256);
}

// The error names the status code and its reason phrase; 599 has no known phrase and shows
// <unknown status code>.
TEST_F(Download, FailedRepliesNameTheStatusAndWriteNothing) {
    struct Case { int status; std::string text; };
    for (const Case& c : {Case{404, "ダウンロードに失敗しました（404 Not Found）"},
                          Case{503, "ダウンロードに失敗しました（503 Service Unavailable）"},
                          Case{599, "ダウンロードに失敗しました（599 <unknown status code>）"}}) {
        LoopbackHttpServer server([&](const HttpRequest&) { return HttpResponse::text(c.status, "<html>no</html>"); });
        auto st = download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.text);
        EXPECT_FALSE(fs::exists(partial));
        // Not even the models folder exists afterwards, so folders are made only after a
        // successful reply.
        EXPECT_FALSE(fs::exists(dest.parent_path()));
    }
}

TEST_F(Download, NothingListeningIsAConnectionFailure) {
    // A port with nothing listening makes the connection itself fail, before any reply.
    const std::string url = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/x";
    auto st = download_with_progress(app, url, dest, "model", "small", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("接続できません: ", 0), 0u) << st.error();
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Download, ABodyCutOffKeepsThePartialAndARetryStartsAgain) {
    bool cut = true;
    LoopbackHttpServer server([&](const HttpRequest&) {
        HttpResponse r;
        // The length header is set by hand with send_length false, so the server announces 1000
        // bytes but sends only 400 on the first try.
        r.headers.emplace_back("Content-Length", "1000");
        r.send_length = false;
        r.chunks = {std::string(cut ? 400 : 1000, 'm')};
        return r;
    });
    testing::write_file_bytes(dir / "old", "");
    fs::create_directories(dest.parent_path());
    testing::write_file_bytes(dest, "older model");
    auto st = download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("受信中にエラー: ", 0), 0u) << st.error();
    // The 400 received bytes stay in the partial file, while the older destination is left as it
    // was.
    EXPECT_EQ(fs::file_size(partial), 400u);
    EXPECT_EQ(testing::read_file_bytes(dest), "older model") << "the destination is only written by the final move";

    cut = false;
    ASSERT_TRUE(download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt));
    // The retry gives exactly 1000 bytes, not 1400, so it starts the partial file over rather than
    // appending to it.
    EXPECT_EQ(fs::file_size(dest), 1000u);
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Download, RedirectsAreFollowedOnlyToAllowedSchemes) {
    LoopbackHttpServer target([](const HttpRequest&) { return HttpResponse::text(200, "abc"); });
    LoopbackHttpServer server([&](const HttpRequest&) {
        HttpResponse r;
        r.status = 302;
        r.headers.emplace_back("Location", target.url("/real"));
        return r;
    });
    // By default a redirect may only lead to https.
    auto st = download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("接続できません: ", 0), 0u) << st.error();
    EXPECT_EQ(target.request_count(), 0u);

    DownloadOptions loopback;
    loopback.redirect_protocols = "http,https";
    ASSERT_TRUE(download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt, loopback));
    EXPECT_EQ(testing::read_file_bytes(dest), "abc");
}

TEST_F(Download, DigestMismatchDeletesThePartialFile) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "abc"); });
    // Sixty-four zeros cannot match the digest of "abc", so the check fails after the whole body
    // is received.
    auto st = download_with_progress(app, server.url("/x"), dest, "model", "small", std::string(64, '0'));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("SHA-256"), std::string::npos);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(dest));
    // Upper-case expected digests match.
    std::string upper = kAbcSha256;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(download_with_progress(app, server.url("/x"), dest, "model", "small", upper));
}

TEST_F(Download, AStalledBodyIsGivenUp) {
    LoopbackHttpServer server([](const HttpRequest&) {
        HttpResponse r;
        r.headers.emplace_back("Content-Length", "100");
        r.send_length = false;
        r.chunks = {"0123456789", "rest"};
        // A 30-second gap between chunks against a stall limit of 1 second makes the download give
        // up after the first 10 bytes.
        r.chunk_delay = std::chrono::seconds(30);
        return r;
    });
    DownloadOptions quick;
    quick.stall_seconds = 1;
    auto st = download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt, quick);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("受信中にエラー: ", 0), 0u) << st.error();
    EXPECT_EQ(fs::file_size(partial), 10u);
}

TEST_F(Download, ASecondDownloadOfTheSameDestinationIsRefused) {
    std::atomic<bool> entered{false}, release{false};
    LoopbackHttpServer server([&](const HttpRequest&) {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return HttpResponse::text(200, "abc");
    });
    Status first;
    // The first download is held inside the server handler, so the second call overlaps it for the
    // same destination.
    std::thread t([&] { first = download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt);
    release = true;
    t.join();
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("ggml-small.bin"), std::string::npos) << second.error();
    // The server saw only one request, so the second call is refused before it connects.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(first);
    EXPECT_EQ(testing::read_file_bytes(dest), "abc");
}

TEST_F(Download, ADirectoryInTheWayOfThePartialFile) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "abc"); });
    // A folder sits at the partial path, so the file cannot be created; the platform's own text
    // follows the prefix.
    fs::create_directories(partial / "x");
    auto st = download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "ファイルを作れません: " + testing::folder_in_the_way_error());

    fs::remove_all(dir / "models");
    // A regular file where the models folder should be makes the destination folder impossible to
    // create.
    testing::write_file_bytes(dir / "models", "file in the way");
    st = download_with_progress(app, server.url("/x"), dest, "model", "small", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("保存先を作れません: ", 0), 0u) << st.error();
}

}  // namespace
}  // namespace koru
