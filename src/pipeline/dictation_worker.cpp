#include "pipeline/dictation_worker.h"

#include <fmt/format.h>

#include "ai/format.h"
#include "history/history_store.h"
#include "pipeline/event_payload.h"
#include "pipeline/take_recognition.h"
#include "pipeline/text_cleanup.h"
#include "util/log.h"
#include "util/recent_events.h"
#include "util/road_trace.h"
#include "util/task_pool.h"
#include "util/unicode.h"

namespace koru {
namespace {

bool wants_formatting(const AiSettings& ai) { return ai.enabled && !trim_unicode(ai.api_key).empty(); }

// Runs the formatting request on the shared pool and waits for it here.
Result<std::string> format_on_pool(const std::string& text, const AiSettings& ai) {
    return block_on([text, ai]() { return format_text(text, ai); });
}

// The key for a take whose copy of the settings was made while start-up was still
// opening the stored key, and so has none, with formatting on: this waits for the
// opening and borrows the key it opened, as long as the settings still name the copy's
// provider and base address. Any other take formats only with the key of its own copy.
void take_key_once_open(DictationJob& job, const PipelineDeps& deps) {
    AiSettings& ai = job.settings.ai;
    if (!job.copied_while_key_opens || deps.stored_key == nullptr) return;
    if (!ai.enabled || !trim_unicode(ai.api_key).empty()) return;
    if (!deps.stored_key->ready()) log_info("ai", "保存されたAPIキーを開くのを待っています");
    ai.api_key = deps.stored_key->key_for(ai);
}

}  // namespace

void dictation_worker(DictationJob job, const PipelineDeps& deps) {
    road_mark("worker-running");
    AppHandle& app = *job.app;
    const Settings& settings = job.settings;

    // 1-2: the take's file and the engine, one take at a time.
    const bool take_was_empty = job.samples.empty();
    TakeRecognition recognised =
        recognise_take(std::move(job.samples), job.sample_rate, settings, [&](const std::filesystem::path& wav) {
            log_info("audio", "wav=" + wav.string());
            emit_status(app, kStatusRecognising);
        });
    if (!recognised.written) {
        // The status may wait for the capture's outcome: the next take's file and engine
        // run do not wait with it.
        if (recognised.held.owns_lock()) recognised.held.unlock();
        log_info("hotkey", "（短すぎ/無音のためスキップ）");
        emit_status(app, unwritten_take_status(job.recorder, take_was_empty, job.buffers_at_end));
        return;
    }
    if (!recognised.transcript) {
        const std::string& e = recognised.transcript.error();
        log_error("transcribe", "エラー: " + e);
        emit_status(app, "認識エラー: " + e);
        return;
    }
    std::string text = std::move(recognised.transcript.value());
    if (text.empty()) {
        log_info("transcribe", "（認識結果が空）");
        emit_status(app, "");
        return;
    }
    log_info("transcribe", "「" + text + "」");

    // 3-4: the user's rules and fillers; the UI shows this before any formatting.
    road_mark("transcript-logged");
    text = clean_transcript(std::move(text), settings);
    road_mark("cleaned");
    (void)app.emit("transcription", json_string_payload(text));
    road_mark("transcription-sent");
    // The next take's recognition may start now: its status comes after this result.
    if (recognised.held.owns_lock()) recognised.held.unlock();

    // 5: optional AI formatting; on failure the cleaned text is typed as it is.
    take_key_once_open(job, deps);
    std::optional<std::string> format_failure;
    if (wants_formatting(settings.ai)) {
        emit_status(app, kStatusFormatting);
        log_info("ai", fmt::format("整形を依頼: provider={} preset={}", settings.ai.provider, settings.ai.active_preset));
        Result<std::string> formatted = format_on_pool(text, settings.ai);
        if (formatted) {
            log_info("ai", fmt::format("整形しました（{}文字 → {}文字）", count_scalars(text),
                                       count_scalars(formatted.value())));
            text = std::move(formatted.value());
        } else {
            const std::string& e = formatted.error();
            log_error("ai", "整形に失敗（認識テキストをそのまま挿入）: " + e);
            push_recent_event("ai: 整形に失敗 " + e);
            (void)app.emit("ai-error", json_string_payload(e));
            format_failure = e;
        }
    }

    // 6: type it.
    Status typed = deps.injector->inject_text(text, settings.restore_clipboard, settings.auto_enter);
    if (!typed) {
        const std::string& e = typed.error();
        log_error("inject", "挿入失敗: " + e);
        push_recent_event(fmt::format("inject: 挿入失敗 app={} err={}", job.app_name, e));
        emit_status(app, "挿入失敗: " + e);
    } else if (format_failure) {
        emit_status(app, "AI整形に失敗（そのまま入力しました）: " + *format_failure);
    } else {
        emit_status(app, "");
    }

    // 7: the last text, also when typing failed (a poisoned lock skips this step).
    {
        auto last = job.last_text->lock();
        if (!last.poisoned()) *last = text;
    }

    // 8: the history row, with the program that had the focus at the key release.
    if (Status stored = insert_history(text, job.app_name); stored) {
        (void)app.emit("history-changed", "null");
    } else {
        log_error("history", "記録失敗: " + stored.error());
    }
    road_mark("history-stored");
    road_trace_flush();
}

}  // namespace koru
