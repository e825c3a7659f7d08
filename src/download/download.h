// Streamed downloads with progress ("download-progress"), as the setup tab uses them
// for the engine archive and the speech models. Runs on a task of the shared pool;
// events go out through the AppHandle from that task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "util/result.h"

namespace koru {

struct DownloadProgress {
    std::string kind;   // "engine-cpu", "engine-gpu" or "model"
    std::string label;  // "CPU版", "GPU版" or the model name
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // 0 when the reply announces no length
    std::uint8_t percent = 0;
};

// Compact JSON with the keys kind, label, received, total, percent.
std::string download_progress_json(const DownloadProgress& progress);

// Whole percent of received/total in double precision, clamped to 0..255; 0 when total is 0.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total);

// The partial file beside a destination: its extension replaced by "part".
std::filesystem::path partial_path_for(const std::filesystem::path& destination);

struct DownloadOptions {
    // A transfer slower than 1 byte/s for this long is given up ("受信中にエラー"), so a
    // stalled server cannot hold the download forever.
    long stall_seconds = 60;
    // Schemes a redirect may lead to.
    std::string redirect_protocols = "https";
    // Schemes the first address may use.
    std::string protocols = "http,https";
    // The whole transfer may take at most this long; 0: no limit beyond the stall.
    long timeout_seconds = 0;
    // A reply larger than this many bytes is given up ("大きすぎます"); 0: no cap.
    std::uint64_t max_bytes = 0;
    // Send "download-progress" events (the setup tab shows them).
    bool report_progress = true;
};

// Fetches `url` into `destination` through its partial file, feeding SHA-256 as it goes,
// and emits "download-progress" whenever the whole percent changes (the first chunk
// always). With `expected_sha256`, a different digest deletes the partial file and fails.
// A second download of the same destination while one runs is refused.
Status download_with_progress(AppHandle& app, const std::string& url, const std::filesystem::path& destination,
                              std::string_view kind, std::string_view label,
                              std::optional<std::string> expected_sha256, const DownloadOptions& options = {});

// Fetches `url` into memory (a small document, such as a release feed) with the same
// transport rules as a download; `options.max_bytes` should be set. A status outside
// 200-299 is a failure.
Result<std::string> fetch_text(const std::string& url, const DownloadOptions& options);

}  // namespace koru
