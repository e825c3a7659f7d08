// How long listing and searching the history takes with 100,000 rows: the UI's default
// list, the largest list, a search that fills its limit early and one that must read
// every row. The database is built once, in its own temporary HOME.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "history/history_db.h"
#include "history/history_store.h"

namespace {

namespace fs = std::filesystem;
// Row texts end in " #0" to " #99999", so "#99999" occurs in only the last row.
constexpr int kRows = 100000;

// Owns the temporary HOME; its destructor removes the folder and its database, ignoring errors.
struct BenchHome {
    fs::path root;
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// A function-local static, so the folder lives until the program exits and is removed then.
BenchHome& bench_home() {
    static BenchHome home;
    return home;
}

// Fills the history once for every benchmark of this file; one transaction keeps it quick.
void build_history_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::random_device rd;
        // The random number keeps concurrent runs from sharing a folder.
        bench_home().root = fs::temp_directory_path() / ("koru-history-bench-" + std::to_string(rd()));
        fs::create_directories(bench_home().root);
        ::setenv("HOME", bench_home().root.c_str(), 1);
        ::unsetenv("USERPROFILE");
        // Opened only after HOME points at the new folder.
        koru::open_history_db();

        // Seven apps (the last one empty) against six phrases, so app and text pairings vary; row
        // 7, for example, gets "Code" and phrase 1 twice, then " #7".
        const char* apps[] = {"Code", "chrome", "Slack", "Notion", "WINWORD", "explorer", ""};
        const char* phrases[] = {"今日の打ち合わせは午後三時からです。", "資料を共有しておきます",
                                 "meeting notes for the weekly sync", "よろしくお願いいたします。",
                                 "次回までに見積もりを更新してください", "a quick reply to the customer"};
        auto status = koru::with_history_db([&](sqlite3* db) -> koru::Status {
            if (auto begun = koru::execute_sql(db, "BEGIN"); !begun) return koru::Err(begun.error());
            for (int i = 0; i < kRows; ++i) {
                // Phrase i % 6, then phrase (i / 6) % 6, then the row number.
                std::string text = std::string(phrases[i % 6]) + " " + phrases[(i / 6) % 6] + " #" + std::to_string(i);
                auto inserted = koru::execute_sql(
                    db, "INSERT INTO history (text, app, created_at) VALUES (?1, ?2, datetime('now','localtime'))",
                    {std::string_view(text), std::string_view(apps[i % 7])});
                if (!inserted) return koru::Err(inserted.error());
            }
            if (auto done = koru::execute_sql(db, "COMMIT"); !done) return koru::Err(done.error());
            return {};
        });
        // Every benchmark here depends on the filled table, so a failed fill ends the program.
        if (!status) std::abort();
    });
}

void run_query(benchmark::State& state, const char* query) {
    build_history_once();
    std::size_t rows = 0;
    for (auto _ : state) {
        // range(0) is the limit set by each registration's Arg.
        auto result = koru::query_history(query, state.range(0));
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
        rows = result->size();
        benchmark::DoNotOptimize(result);
    }
    // Reports the row count from the last iteration.
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_HistoryList(benchmark::State& state) { run_query(state, ""); }
// "Notion" is the app of every seventh row.
void BM_HistorySearchCommon(benchmark::State& state) { run_query(state, "notion"); }
void BM_HistorySearchRare(benchmark::State& state) { run_query(state, "#99999"); }
// No row's text or app contains this string.
void BM_HistorySearchNone(benchmark::State& state) { run_query(state, "50%_off"); }

BENCHMARK(BM_HistoryList)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistorySearchCommon)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistorySearchRare)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistorySearchNone)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
