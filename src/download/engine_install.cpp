/*
 * Installs the speech engine into the data directory: a CPU request on an installation that ships
 * an engine copies that one; otherwise the archive named by the configured release source is
 * downloaded to the system temporary folder with its pinned SHA-256, unpacked into "bin" or
 * "bin-cuda", and then deleted. A source without archive name or digest is refused before any
 * network access.
 */
#include "download/engine_install.h"

#include <filesystem>

#include "config/data_dir.h"
#include "download/bundled_engine.h"
#include "download/zip_extract.h"
#include "util/recent_events.h"
#include "platform/temp_dir.h"

namespace koru {

Status download_engine(bool gpu, AppHandle& app) {
    // An installed koru ships a CPU engine: copy that one instead of downloading.
    if (auto shipped = gpu ? std::nullopt : bundled_engine()) {
        if (auto st = install_bundled_engine(*shipped, data_dir() / "bin", app, "engine-cpu", "CPU版"); !st) return st;
        push_recent_event("download: whisper CPU版 を導入");
        return {};
    }
    return download_engine_from(engine_source(gpu), gpu, app);
}

Status download_engine_from(const EngineSource& source, bool gpu, AppHandle& app, const DownloadOptions& options) {
    const char* folder = gpu ? "bin-cuda" : "bin";
    const char* kind = gpu ? "engine-gpu" : "engine-cpu";
    const char* label = gpu ? "GPU版" : "CPU版";

    if (source.archive.empty())
        return Err("この環境向けのエンジン配布物はありません。scripts/install-engine でエンジンを導入してください");
    // Downloaded code is run by the dictation: never unpack what cannot be verified.
    if (source.sha256.empty())
        return Err("エンジンのアーカイブを検証できません（SHA-256 が設定されていません）");

    // Example: release_base + "/v1.9.1/" + archive.
    const std::string url = source.release_base + "/" + kEngineTag + "/" + source.archive;
    const std::filesystem::path archive = platform::system_temp_dir() / ("koru-" + source.archive);
    if (auto st = download_with_progress(app, url, archive, kind, label, source.sha256, options); !st) return st;

    if (auto st = extract_zip(archive, data_dir() / folder); !st) return st;
    std::error_code ec;
    // The archive is removed only after a successful unpack; a failed unpack leaves it in the
    // temporary folder.
    std::filesystem::remove(archive, ec);
    push_recent_event(std::string("download: whisper ") + label + " を導入");
    return {};
}

}  // namespace koru
