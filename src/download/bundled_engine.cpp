/*
 * Finds the speech engine shipped beside the running program and installs it into the engine
 * folder the way a download would arrive. bundled_engine() takes the digest compiled in through
 * KORU_BUNDLED_ENGINE_SHA256, finds the running program's image, and bundled_engine_beside checks
 * that the file is there. install_bundled_engine then takes a process-wide lock and streams the
 * file into the partial path while hashing it and emitting progress. Only a copy whose digest
 * matches gets its permissions set and is renamed over the destination; every failure after the
 * copy starts removes the partial file.
 */
#include "download/bundled_engine.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>

#include "util/hex_text.h"
#include "download/download.h"
#include "platform/files.h"
#include "platform/program_image.h"
#include "util/os_error.h"
#include "util/recent_events.h"

#ifndef KORU_BUNDLED_ENGINE_SHA256
// A build that defines no digest gets an empty one, and both bundled_engine() and
// bundled_engine_beside then return nothing.
#define KORU_BUNDLED_ENGINE_SHA256 ""
#endif

namespace koru {
namespace fs = std::filesystem;
namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One copy at a time: two would write the same partial file.
std::mutex& copy_in_progress() {
    static std::mutex m;
    return m;
}

// The copy itself, into the partial file; its digest on success.
Result<std::string> copy_with_progress(const fs::path& from, const fs::path& partial, AppHandle& app,
                                       std::string_view kind, std::string_view label) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(from, ec);
    if (ec) return Err("同梱のエンジンを読めません: " + os_error_text(ec));
    std::ifstream in(from, std::ios::binary);
    if (!in.is_open()) return Err("同梱のエンジンを読めません: " + from.string());

    auto out = platform::PrivateFile::open_for_writing(partial);
    if (!out) return Err("ファイルを作れません: " + out.error());
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return Err("同梱のエンジンを読めません: SHA-256 を初期化できません");

    DownloadProgress progress{std::string(kind), std::string(label), 0, static_cast<std::uint64_t>(size), 0};
    std::uint8_t last_percent = 255;
    std::array<char, 256 * 1024> chunk;
    // A short final read sets eof and fail but still leaves its bytes in gcount, so they are
    // written before the loop ends. For example, a 600 KiB file reads 256, 256, then 88 KiB. The n
    // <= 0 break covers an empty file.
    while (in) {
        in.read(chunk.data(), chunk.size());
        const std::streamsize n = in.gcount();
        if (in.bad()) return Err("同梱のエンジンを読めません: " + from.string());
        if (n <= 0) break;
        const std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
        if (auto st = (*out)->write(bytes); !st) return Err("書き込み失敗: " + st.error());
        EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
        progress.received += bytes.size();
        const std::uint8_t percent = download_percent(progress.received, progress.total);
        if (percent != last_percent) {
            last_percent = percent;
            progress.percent = percent;
            (void)app.emit("download-progress", download_progress_json(progress));
        }
    }
    // The data reaches the disk before close, and so before the rename can make it the engine.
    if (auto st = (*out)->flush_to_disk(); !st) return Err("書き込み失敗: " + st.error());
    if (auto st = (*out)->close(); !st) return Err("書き込み失敗: " + st.error());

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // For SHA-256, md_len comes back as 32, which gives 64 lowercase hex characters to compare
    // with the recorded digest.
    EVP_DigestFinal_ex(digest.get(), md, &md_len);
    return hex_lower(md, md_len);
}

}  // namespace

std::string_view bundled_engine_sha256() { return KORU_BUNDLED_ENGINE_SHA256; }

std::optional<BundledEngine> bundled_engine_beside(const fs::path& program_image, std::string_view sha256) {
    if (sha256.empty()) return std::nullopt;
    // A program at /usr/bin/koru looks for /usr/libexec/koru/whisper-cli.
    const fs::path file = program_image.parent_path().parent_path() / "libexec" / "koru" / "whisper-cli";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return BundledEngine{file, std::string(sha256)};
}

std::optional<BundledEngine> bundled_engine() {
    if (bundled_engine_sha256().empty()) return std::nullopt;
    auto image = platform::running_program_image();
    if (!image) return std::nullopt;
    return bundled_engine_beside(*image, bundled_engine_sha256());
}

Status install_bundled_engine(const BundledEngine& engine, const fs::path& folder, AppHandle& app,
                              std::string_view kind, std::string_view label) {
    // try_to_lock makes a second install fail at once rather than wait and then rewrite the same
    // partial file.
    std::unique_lock<std::mutex> lock(copy_in_progress(), std::try_to_lock);
    if (!lock.owns_lock()) return Err("同じファイルを別のダウンロードが取得中です: whisper-cli");

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err("保存先を作れません: " + os_error_text(ec));
    const fs::path destination = folder / "whisper-cli";
    const fs::path partial = partial_path_for(destination);

    auto digest = copy_with_progress(engine.file, partial, app, kind, label);
    if (!digest) {
        fs::remove(partial, ec);
        return Err(digest.error());
    }
    push_recent_event("download: " + std::string(label) + " sha256=" + *digest);
    // The engine is run by every dictation: a copy that is not the shipped file never
    // takes its place.
    if (!equal_ignoring_case(*digest, engine.sha256)) {
        fs::remove(partial, ec);
        return Err("ダウンロードしたファイルの SHA-256 が期待値と一致しません（期待 " + engine.sha256 + "、実際 " +
                   *digest + "）");
    }
    // This gives mode 0755, so the engine can be run. Replace sets exactly these bits, whatever
    // the private file was created with.
    fs::permissions(partial,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    // The rename runs only if the permissions were set. The error text is built before remove()
    // reuses ec, which would otherwise overwrite it.
    if (!ec) fs::rename(partial, destination, ec);
    if (ec) {
        const std::string text = "保存に失敗: " + os_error_text(ec);
        fs::remove(partial, ec);
        return Err(text);
    }
    return {};
}

}  // namespace koru
