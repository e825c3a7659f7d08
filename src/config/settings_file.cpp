#include "config/settings_file.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "config/data_dir.h"
#include "config/settings_json.h"
#include "platform/files.h"
#include "util/hex_text.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/unicode.h"

namespace koru {
namespace {

constexpr std::string_view kEncryptedPrefix = "enc:v1:";
constexpr std::string_view kForeignKeyring = "keyring:v1";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kRefusedCopySuffix = ".broken";

// Two saves must never write the file at the same time, whoever calls them; the lock is
// held only for the write itself.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

// A settings file that the load read and refused (not UTF-8, or not accepted by the
// reader): the defaults stand in for it, and the first save would replace it, with the
// user's dictionary, rules, presets and key in it. That save keeps a copy first. Under
// the save lock.
struct RefusedFile {
    std::filesystem::path path;  // the refused file, until the first save has kept it
    std::filesystem::path kept;  // where that save kept it; empty when nothing was kept
};

RefusedFile& refused_file() {
    static RefusedFile refused;
    return refused;
}

std::filesystem::path refused_copy_path(const std::filesystem::path& path) {
    std::filesystem::path copy = path;
    copy += std::string(kRefusedCopySuffix);
    return copy;
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::string data;
    char buf[1 << 16];
    while (true) {
        in.read(buf, sizeof buf);
        data.append(buf, static_cast<std::size_t>(in.gcount()));
        if (in.bad()) return std::nullopt;
        if (in.eof()) return data;
        if (!in) return std::nullopt;
    }
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// `reached_protection` tells whether the protection was asked (the text was well-formed).
Result<std::string> unprotect_stored_key(std::string_view hex, DataProtection& protection, bool& reached_protection) {
    if (hex.size() % 2 != 0) return Err("hex の長さが不正");
    auto blob = decode_hex_pairs(hex);
    if (!blob) return Err(blob.error());
    reached_protection = true;
    auto plain = protection.unprotect(*blob);
    if (!plain) return Err("CryptUnprotectData が失敗");
    return utf8_lossy(*plain);
}

// A stored "enc:v1:" text, without the blanks and line ends that a hand edit may have
// put around it (a sealed text holds none of its own); nothing for any other value.
std::optional<std::string_view> sealed_form(std::string_view stored) {
    const std::string_view trimmed = trim_unicode(stored);
    if (trimmed.substr(0, kEncryptedPrefix.size()) != kEncryptedPrefix) return std::nullopt;
    return trimmed;
}

bool is_sealed_key(std::string_view stored) { return sealed_form(stored).has_value(); }

// The plain key for a stored value that is not sealed: empty, a foreign keyring's
// marker (which becomes empty, with a line), or a plain key.
std::string decode_unsealed_key(const std::string& stored) {
    if (stored == kForeignKeyring) {
        log_error("secret", "別OSで保存されたキーのため読み込めません（入力し直してください）");
        return {};
    }
    return stored;
}

// A save killed after writing its temporary file leaves that file (and the sealed key
// in it) behind for good: such leftovers go when the settings are loaded, those of the
// kept copy of a refused file too. The save lock keeps this process's own saves out
// meanwhile; another running process's files stay.
void remove_stale_temporary_files(const std::filesystem::path& path) {
    Result<std::size_t> removed = [&]() -> Result<std::size_t> {
        std::lock_guard<std::mutex> lock(save_mutex());
        auto of_file = platform::remove_stale_replacements(path);
        if (!of_file) return of_file;
        auto of_copy = platform::remove_stale_replacements(refused_copy_path(path));
        if (!of_copy) return of_copy;
        return *of_file + *of_copy;
    }();
    log_stale_temporaries_removed(removed);
}

// Says which file this load refused (or that it refused none).
void note_refused_file(const std::filesystem::path& refused) {
    std::lock_guard<std::mutex> lock(save_mutex());
    refused_file() = RefusedFile{refused, {}};
}

// Before the first save replaces a file that the load refused: a copy of it beside it
// (replacing an older copy), unless it is gone or holds nothing but blanks by now (the
// user may have mended it by hand since: that is kept all the same). Fails when the
// copy cannot be written, and the save must not replace the file then. Under the save
// lock.
Status keep_refused_file_locked(const std::filesystem::path& path) {
    RefusedFile& refused = refused_file();
    if (refused.path.empty() || refused.path != path) return {};
    const auto bytes = read_whole_file(path);
    if (bytes && bytes->find_first_not_of(" \t\r\n") != std::string::npos) {
        const auto copy = refused_copy_path(path);
        if (Status kept = platform::replace_file_durably(copy, *bytes); !kept) {
            log_error("config", "読めなかった設定ファイルを残せないため保存しません: " + path_utf8(copy) + ": " +
                                    kept.error());
            return kept;
        }
        refused.kept = copy;
        log_info("config", "読めなかった設定ファイルを残しました: " + path_utf8(copy));
    }
    refused.path.clear();
    return {};
}

}  // namespace

Result<std::string> decode_hex_pairs(std::string_view hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // A lone last digit is a bad piece too (callers check the length first).
        const int high = hex_digit(hex[i]);
        const int low = i + 1 < hex.size() ? hex_digit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) return Err("invalid digit found in string");
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

namespace {

// The settings file read and repaired. With a protection the stored key is opened
// here; without one a sealed key is left in `sealed` and the record's key stays empty.
StoredSettings read_settings(DataProtection* protection) {
    StoredSettings out{default_settings(), {}};
    const auto path = settings_path();
    remove_stale_temporary_files(path);
    auto bytes = read_whole_file(path);
    note_refused_file({});
    if (!bytes) return out;
    if (!is_valid_utf8(*bytes)) {
        note_refused_file(path);
        return out;
    }
    std::string_view text = *bytes;
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());

    auto read = settings_from_json_text(text);
    if (!read) {
        log_error("config", "設定が壊れているため既定値を使います: " + read.error());
        note_refused_file(path);
        return out;
    }
    out.settings = std::move(*read);
    std::string& key = out.settings.ai.api_key;
    // From here on a sealed key is its text alone, as every save writes it.
    if (auto sealed = sealed_form(key)) key = std::string(*sealed);
    if (is_sealed_key(key) && protection == nullptr) {
        out.sealed_key = std::move(key);
        key.clear();
    } else if (is_sealed_key(key)) {
        OpenedKey opened = open_sealed_key(key, *protection);
        key = std::move(opened.plain);
        out.settings.ai.unopened_key = std::move(opened.unopened);
    } else {
        key = decode_unsealed_key(key);
    }
    if (out.settings.ai.presets.empty()) {
        out.settings.ai.presets = default_presets();
        log_error("config", "整形プリセットが空だったため既定値を復元しました");
    }
    log_info("config", "設定を読み込み: " + path.string());
    return out;
}

}  // namespace

Settings load_settings(DataProtection& protection) { return read_settings(&protection).settings; }

StoredSettings read_settings_file() { return read_settings(nullptr); }

OpenedKey open_sealed_key(const std::string& stored, DataProtection& protection) {
    const auto sealed = sealed_form(stored);
    if (!sealed) return {decode_unsealed_key(stored), {}};
    bool reached_protection = false;
    auto plain = unprotect_stored_key(sealed->substr(kEncryptedPrefix.size()), protection, reached_protection);
    if (plain) return {std::move(*plain), {}};
    // Well-formed, and refused by a protection whose keyring did not answer: the key
    // may be the keyring's, so it is kept for the next start rather than lost.
    if (reached_protection && protection.store_out_of_reach()) {
        log_error("secret",
                  "キーリングがロックされているか応答しないため、保存されたキーを開けません"
                  "（キーは消さずに残します。キーリングを使えるようにして起動し直してください）");
        return {{}, std::string(*sealed)};
    }
    log_error("secret", "復号できませんでした（入力し直しが必要です）: " + plain.error());
    return {};
}

Status save_settings(const Settings& settings, DataProtection& protection) {
    const auto path = settings_path();
    if (Status made = create_data_dir(); !made) return Err("設定ディレクトリ作成失敗: " + made.error());

    Settings stored = settings;
    if (!stored.ai.api_key.empty()) {
        auto blob = protection.protect(stored.ai.api_key);
        if (!blob) return Err("CryptProtectData が失敗");
        stored.ai.api_key = std::string(kEncryptedPrefix) + hex_lower(*blob);
    } else if (auto sealed = sealed_form(stored.ai.unopened_key)) {
        stored.ai.api_key = std::string(*sealed);
    }
    const std::string text = settings_to_pretty_json(stored);

    Status written;
    {
        std::lock_guard<std::mutex> lock(save_mutex());
        written = keep_refused_file_locked(path);
        if (written) written = platform::replace_file_durably(path, text);
    }
    if (!written) return Err("設定の保存に失敗: " + written.error());
    return {};
}

std::filesystem::path kept_refused_settings_file() {
    const auto beside = refused_copy_path(settings_path());
    std::lock_guard<std::mutex> lock(save_mutex());
    // Only a copy beside the settings file in use now: the data folder follows the
    // environment, which may have changed since the load.
    return refused_file().kept == beside ? beside : std::filesystem::path();
}

std::string settings_for_page(const Settings& settings) {
    return settings_to_compact_json(settings, path_utf8(kept_refused_settings_file()));
}

Status emit_settings_changed(AppHandle& app, Settings settings) {
    return app.emit("settings-changed", settings_for_page(settings));
}

}  // namespace koru
