/*
 * Runs whisper-cli once on a WAV file and turns the run into a transcript or one error text. The
 * engine and model are looked up, all three paths are made absolute, and the argument list is
 * built from the settings. Then the process runs from the engine's folder at below-normal priority
 * under the time limit. The limit is one process-wide atomic shared by every run; a change reaches
 * only runs that start after it. Start failures and abnormal ends are added to recent events;
 * lookup errors are returned without that.
 */
#include "engine/whisper.h"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "engine/command_line.h"
#include "engine/locate.h"
#include "engine/transcript.h"
#include "platform/process.h"
#include "util/recent_events.h"
#include "util/road_trace.h"
#include "util/unicode.h"

namespace koru {
namespace fs = std::filesystem;
namespace {

// Kept as a millisecond count in an atomic so it can be set and read from any thread without a
// lock.
std::atomic<long long> g_time_limit_ms{kDefaultEngineTimeLimit.count()};

// The text is added to recent events before it is returned, so the event and the error are
// identical.
UserError start_failure(std::string_view cause) {
    std::string text = "whisper-cli 実行失敗: ";
    text += cause;
    push_recent_event(text);
    return Err(std::move(text));
}

UserError abnormal_end(std::string_view standard_error) {
    std::string text = "whisper-cli 異常終了: ";
    // Standard error is decoded lossily and trimmed, so a broken byte cannot spoil the message.
    text += trim_unicode(utf8_lossy(standard_error));
    push_recent_event(text);
    return Err(std::move(text));
}

// Several of the engine's failures (unreadable audio, an unknown option or language)
// end with exit code 0, nothing on standard output and an "error: ..." line.
bool reports_error_line(std::string_view standard_error) {
    const std::string text = utf8_lossy(standard_error);
    std::string_view rest = text;
    // Each line is trimmed before the prefix test, so leading spaces or a trailing carriage return
    // do not hide "error:".
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = trim_unicode(rest.substr(0, end));
        if (line.starts_with("error:")) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// The engine starts in its own folder, so every path it is given must not depend on
// the caller's working directory.
fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // When the absolute form cannot be made, the path is passed on unchanged.
    return ec ? p : abs;
}

}  // namespace

void set_engine_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

std::chrono::milliseconds engine_time_limit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }

Result<std::string> run_whisper_cli(const fs::path& wav, const Settings& settings) {
    auto resolved = resolve_engine_and_model(settings.model);
    if (!resolved) return Err(resolved.error());
    const fs::path engine = absolute_or_same(resolved->engine);
    const auto args =
        whisper_arguments(absolute_or_same(resolved->model), absolute_or_same(wav), settings, logical_processor_count());

    platform::ProcessOptions options;
    // Running from the engine's folder is why every path it receives is made absolute first.
    options.working_dir = engine.parent_path();
    options.below_normal_priority = true;
    options.time_limit = engine_time_limit();
    road_mark("engine-resolved");
    auto run = platform::run_process(engine, args, options);
    if (!run) return start_failure(run.error());

    const platform::ProcessOutcome& outcome = *run;
    switch (outcome.end) {
        case platform::ProcessOutcome::End::timed_out:
            // The limit actually used for this run is printed in seconds with {:g}: 600000 ms
            // becomes "600", 1500 ms becomes "1.5".
            return start_failure(fmt::format("{:g} 秒以内に終了しなかったため停止しました",
                                             static_cast<double>(options.time_limit.count()) / 1000.0));
        case platform::ProcessOutcome::End::killed_by_signal:
            return abnormal_end(outcome.err);
        case platform::ProcessOutcome::End::exited:
            break;
    }
    if (outcome.exit_code != 0) return abnormal_end(outcome.err);
    // Exit code 0 still counts as a failure only when standard output is blank and an "error:"
    // line is present; any output text wins.
    if (trim_unicode(utf8_lossy(outcome.out)).empty() && reports_error_line(outcome.err)) {
        return abnormal_end(outcome.err);
    }
    auto transcript = transcript_from_output(outcome.out);
    road_mark("transcript-parsed");
    return transcript;
}

}  // namespace koru
