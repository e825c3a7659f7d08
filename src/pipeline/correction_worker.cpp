#include "pipeline/correction_worker.h"

#include "config/settings_file.h"
#include "pipeline/correction_grammar.h"
#include "pipeline/take_recognition.h"
#include "pipeline/text_cleanup.h"
#include "util/log.h"
#include "util/recent_events.h"

namespace koru {
namespace {

// Adds the pair as an enabled rule unless the same pair is already a rule, saves and
// announces the settings, all under one hold of the settings lock, so two workers
// learning the same pair add it once and the file always holds what was announced.
// False when the lock is poisoned (nothing learned).
bool learn(CorrectionJob& job, const CorrectionPair& pair, const PipelineDeps& deps) {
    // The whole record is saved and announced, key included: not before the key is open.
    if (deps.stored_key != nullptr) deps.stored_key->wait();
    auto settings = job.shared_settings->lock();
    if (settings.poisoned()) return false;
    bool known = false;
    for (const Replacement& rule : settings->replacements) {
        if (rule.from == pair.from && rule.to == pair.to) {
            known = true;
            break;
        }
    }
    if (!known) settings->replacements.push_back(Replacement{pair.from, pair.to, true});
    if (Status saved = save_settings(*settings, *deps.protection); !saved) {
        log_error("correction", "ルール保存失敗: " + saved.error());
    }
    (void)emit_settings_changed(*job.app, *settings);
    return true;
}

}  // namespace

void correction_worker(CorrectionJob job, const PipelineDeps& deps) {
    AppHandle& app = *job.app;
    const Settings& settings = job.settings;

    // Switched off between the press and the release of the key.
    if (!settings.personal_learning) {
        emit_status(app, "");
        return;
    }

    const bool take_was_empty = job.samples.empty();
    TakeRecognition recognised = recognise_take(std::move(job.samples), job.sample_rate, settings,
                                                [&](const std::filesystem::path&) {
                                                    emit_status(app, kStatusRecognisingCorrection);
                                                });
    if (recognised.held.owns_lock()) recognised.held.unlock();  // nothing of this take needs it further
    if (!recognised.written) {
        emit_status(app, unwritten_take_status(job.recorder, take_was_empty, job.buffers_at_end));
        return;
    }
    if (!recognised.transcript) {
        const std::string& e = recognised.transcript.error();
        log_error("correction", "認識エラー: " + e);
        emit_status(app, "認識エラー: " + e);
        return;
    }
    const std::string& transcript = recognised.transcript.value();
    if (transcript.empty()) {
        emit_status(app, "");
        return;
    }
    log_info("correction", "認識: 「" + transcript + "」");

    const std::optional<CorrectionPair> pair = parse_correction(transcript);
    if (!pair) {
        emit_status(app, kStatusCorrectionNotUnderstood);
        return;
    }

    if (!learn(job, *pair, deps)) return;

    // Re-type the last dictated text with the correction applied.
    std::string corrected;
    {
        auto last = job.last_text->lock();
        if (last.poisoned()) return;
        corrected = replace_all(*last, pair->from, pair->to);
    }
    if (!corrected.empty()) {
        if (Status typed = deps.injector->inject_text(corrected, settings.restore_clipboard, false); !typed) {
            log_error("correction", "入れ直し失敗: " + typed.error());
        }
        auto last = job.last_text->lock();
        if (!last.poisoned()) *last = corrected;
    }

    emit_status(app, "覚えました：" + pair->from + " → " + pair->to);
    push_recent_event_text("correction: 訂正ルールを学習");
}

}  // namespace koru
