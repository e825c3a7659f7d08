// Throughput of a large download from loopback against `curl -o` of the same file from
// the same server, pair by pair, and the memory each needs: the body is streamed chunk
// by chunk to disk and into SHA-256, so koru's peak must not grow with the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "bare_run.h"
#include "download/download.h"
#include "support/loopback_http_server.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

constexpr std::size_t kChunkSize = 1 << 20, kChunks = 500;

koru::testing::LoopbackHttpServer::Handler big_file() {
    return [chunk = std::string(kChunkSize, 'm')](const koru::testing::HttpRequest&) {
        koru::testing::HttpResponse r;
        r.chunks = {chunk};
        r.repeat = kChunks;
        return r;
    };
}

void BM_Download500MB(benchmark::State& state) {
    koru::testing::LoopbackHttpServer server(big_file());
    const fs::path dir = koru::testing::make_temp_dir("koru-bench-dl");
    const long rss_before = peak_rss_kib();
    for (auto _ : state) {
        koru::testing::RecordingAppHandle app;
        auto st = koru::download_with_progress(app, server.url("/model.bin"), dir / "ggml-big.bin", "model", "big",
                                               std::nullopt);
        if (!st) state.SkipWithError(st.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkSize * kChunks));
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_Download500MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Each pair: curl fetches the file, then koru the same file from the same server, into
// the same folder (each replaces its own earlier copy, as a repeated download would).
// Reported: koru's throughput as a share of curl's (goal at least 0.9), both medians,
// and the growth of each one's peak memory.
void BM_Download500MBPairedWithCurl(benchmark::State& state) {
    const fs::path curl = "/usr/bin/curl";
    if (!fs::exists(curl)) {
        state.SkipWithError("curl is not installed");
        return;
    }
    koru::testing::LoopbackHttpServer server(big_file());
    const fs::path dir = koru::testing::make_temp_dir("koru-bench-dl");
    const std::string url = server.url("/model.bin");
    const long rss_before = peak_rss_kib();
    std::vector<double> koru_s, curl_s, ratios;
    long curl_peak_kib = 0;
    for (auto _ : state) {
        const koru::bench::BareRun bare = koru::bench::bare_run(curl, {"-s", "-o", (dir / "curl.bin").string(), url}, dir);
        if (!bare.ok) {
            state.SkipWithError("curl failed");
            break;
        }
        koru::testing::RecordingAppHandle app;
        const auto t0 = std::chrono::steady_clock::now();
        auto st = koru::download_with_progress(app, url, dir / "ggml-big.bin", "model", "big", std::nullopt);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!st) {
            state.SkipWithError(st.error().c_str());
            break;
        }
        state.SetIterationTime(seconds);
        koru_s.push_back(seconds);
        curl_s.push_back(bare.seconds);
        ratios.push_back(bare.seconds / seconds);
        curl_peak_kib = std::max(curl_peak_kib, bare.peak_rss_kib);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkSize * kChunks));
    state.counters["koru_median_ms"] = koru::bench::median(koru_s) * 1000.0;
    state.counters["curl_median_ms"] = koru::bench::median(curl_s) * 1000.0;
    state.counters["throughput_vs_curl"] = koru::bench::median(ratios);
    state.counters["throughput_vs_curl_min"] = koru::bench::minimum(ratios);
    state.counters["koru_peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
    state.counters["curl_peak_rss_MiB"] = static_cast<double>(curl_peak_kib) / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_Download500MBPairedWithCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
