// Settings file speed: a save_settings + load_settings round trip of the default record
// with an API key (the disk flush included), and the JSON writer and reader alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "config/settings.h"
#include "config/settings_file.h"
#include "config/settings_json.h"

namespace {

// Stands in for the OS protection so that the figure is the file work alone.
class XorProtection : public koru::DataProtection {
public:
    koru::Result<std::string> protect(std::string_view plain) override {
        std::string out(plain);
        for (char& c : out) c = static_cast<char>(c ^ 0x5A);
        return out;
    }
    koru::Result<std::string> unprotect(std::string_view blob) override { return protect(blob); }
};

// A private HOME for the run, and standard output silenced while the loop runs (every
// load writes its progress line).
class BenchHome {
public:
    BenchHome() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("koru-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("USERPROFILE");
        std::fflush(stdout);
        saved_stdout_ = ::dup(1);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    ~BenchHome() {
        std::fflush(stdout);
        ::dup2(saved_stdout_, 1);
        ::close(saved_stdout_);
        if (old_home_.empty()) ::unsetenv("HOME");
        else ::setenv("HOME", old_home_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
    std::string old_home_;
    int saved_stdout_ = -1;
};

koru::Settings record_with_key() {
    koru::Settings s = koru::default_settings();
    s.ai.api_key = "sk-bench-0123456789abcdefghijklmnopqrstuvwxyz";
    return s;
}

void BM_SettingsSaveLoadRoundTrip(benchmark::State& state) {
    XorProtection protection;
    const koru::Settings record = record_with_key();
    BenchHome home;
    for (auto _ : state) {
        if (!koru::save_settings(record, protection).ok()) {
            state.SkipWithError("save failed");
            break;
        }
        koru::Settings back = koru::load_settings(protection);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_SettingsSaveLoadRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_SettingsPrettyWrite(benchmark::State& state) {
    const koru::Settings record = record_with_key();
    for (auto _ : state) benchmark::DoNotOptimize(koru::settings_to_pretty_json(record));
}
BENCHMARK(BM_SettingsPrettyWrite)->Unit(benchmark::kMicrosecond);

void BM_SettingsReadText(benchmark::State& state) {
    const std::string text = koru::settings_to_pretty_json(record_with_key());
    for (auto _ : state) benchmark::DoNotOptimize(koru::settings_from_json_text(text));
}
BENCHMARK(BM_SettingsReadText)->Unit(benchmark::kMicrosecond);

}  // namespace
