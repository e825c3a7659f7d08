#include "report/diagnostics.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "util/recent_events.h"

namespace koru {
namespace {

platform::SystemReadings readings(std::string brand, unsigned processors, std::uint64_t memory) {
    platform::SystemReadings r;
    r.os = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)";
    r.cpu_brand = std::move(brand);
    r.logical_processors = processors;
    r.total_memory_bytes = memory;
    return r;
}

TEST(Diagnostics, ProcessorAndMemoryTexts) {
    struct Case {
        std::string brand;
        unsigned processors;
        std::uint64_t memory;
        std::string cpu;
        std::uint64_t gb;
    };
    const std::uint64_t gib = 1ull << 30;
    const Case cases[] = {
        {"  AMD Ryzen 9 7950X  ", 16, 16 * gib, "AMD Ryzen 9 7950X (16 cores)", 16},
        {"Intel(R) Core(TM)", 8, static_cast<std::uint64_t>(15.87 * static_cast<double>(gib)), "Intel(R) Core(TM) (8 cores)", 15},
        {"", 2, gib - 1, " (2 cores)", 0},
        {"X", 0, 0, "unknown", 0},
    };
    for (const auto& c : cases) {
        const auto d = collect_diagnostics_from("CPU", "small", "ja", "mic", readings(c.brand, c.processors, c.memory));
        EXPECT_EQ(d.cpu, c.cpu);
        EXPECT_EQ(d.memory_gb, c.gb);
        EXPECT_EQ(d.app_version, KORU_PROJECT_VERSION);
    }
}

TEST(Diagnostics, SnapshotOfAFreshStateAndItsJsonForm) {
    testing::TempHome home;
    auto state = make_app_state(default_settings());
    auto d = snapshot_diagnostics(state);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->backend, "未設定");
    EXPECT_EQ(d->microphone, "（未取得）");
    EXPECT_EQ(d->model, "small");
    EXPECT_EQ(d->language, "ja");
    EXPECT_TRUE(d->recent_events.empty());
    EXPECT_FALSE(d->os.empty());

    push_recent_event_text("audio: device=default rate=44100Hz ch=2");
    d = snapshot_diagnostics(state);
    const std::string json = diagnostics_json(*d).dump();
    EXPECT_EQ(json.rfind(R"({"app_version":")" KORU_PROJECT_VERSION R"(","os":)", 0), 0u) << json;
    EXPECT_NE(json.find(R"("backend":"未設定","model":"small","language":"ja","microphone":"（未取得）","recent_events":["audio: device=default rate=44100Hz ch=2"]})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("memory_gb":)" + std::to_string(d->memory_gb) + ","), std::string::npos);
}

TEST(Diagnostics, TheKeyIsMaskedAndNothingElse) {
    struct Case {
        std::string key, line, masked;
    };
    const Case cases[] = {
        // Placeholder keys are words: only where they stand alone.
        {"x", "ai: 整形に失敗 AIがエラーを返しました（401）: bad key x", "ai: 整形に失敗 AIがエラーを返しました（401）: bad key ***"},
        {"none", "ai: key none given; nonexistent, none-such", "ai: key *** given; nonexistent, none-such"},
        {"sk-diag-4f9a2c7e1b8d6035", "ai: key=sk-diag-4f9a2c7e1b8d6035; sk-diag-4f9a", "ai: key=***; sk-diag-4f9a"},
    };
    testing::TempHome home;
    const std::string microphone = "USB x86_64 none-mic (sk-diag-)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto state = make_app_state(default_settings());
        *state.recorder->device_name.lock() = microphone;
        auto plain = snapshot_diagnostics(state);
        ASSERT_TRUE(plain) << plain.error();
        state.settings->lock()->ai.api_key = " " + c.key + "\t";  // masked as it is sent: trimmed
        push_recent_event_text(c.line);
        auto d = snapshot_diagnostics(state);
        ASSERT_TRUE(d) << d.error();
        ASSERT_FALSE(d->recent_events.empty());
        EXPECT_EQ(d->recent_events.back(), c.masked);
        EXPECT_EQ(d->os, plain->os);
        EXPECT_EQ(d->cpu, plain->cpu);
        EXPECT_EQ(d->microphone, microphone);
    }
}

TEST(Diagnostics, APoisonedLockIsReported) {
    testing::TempHome home;
    auto state = make_app_state(default_settings());
    state.recorder->device_name.poison();
    EXPECT_FALSE(snapshot_diagnostics(state));
    auto other = make_app_state(default_settings());
    other.settings->poison();
    EXPECT_FALSE(snapshot_diagnostics(other));
}

TEST(Diagnostics, ThisMachineIsRead) {
    const auto r = platform::read_system();
    EXPECT_NE(r.os.find("(kernel "), std::string::npos) << r.os;
    EXPECT_GT(r.logical_processors, 0u);
    EXPECT_GT(r.total_memory_bytes, 0u);
}

}  // namespace
}  // namespace koru
