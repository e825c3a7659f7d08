// Throughput of a large download from loopback, and the memory it needs: the body is
// streamed chunk by chunk to disk and into SHA-256, so the peak must not grow with it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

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

void BM_Download500MB(benchmark::State& state) {
    const std::size_t chunk_size = 1 << 20, chunks = 500;
    const std::string chunk(chunk_size, 'm');
    koru::testing::LoopbackHttpServer server([&](const koru::testing::HttpRequest&) {
        koru::testing::HttpResponse r;
        r.chunks = {chunk};
        r.repeat = chunks;
        return r;
    });
    const fs::path dir = koru::testing::make_temp_dir("koru-bench-dl");
    const long rss_before = peak_rss_kib();
    for (auto _ : state) {
        koru::testing::RecordingAppHandle app;
        auto st = koru::download_with_progress(app, server.url("/model.bin"), dir / "ggml-big.bin", "model", "big",
                                               std::nullopt);
        if (!st) state.SkipWithError(st.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk_size * chunks));
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_Download500MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
