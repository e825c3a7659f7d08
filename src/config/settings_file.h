// "settings.json" in the data directory: loading (with its repairs), saving, and the
// "settings-changed" announcement. The API key is plain in memory and towards the UI; in
// the file it is "enc:v1:" plus the hex of the blob that DataProtection sealed.
// The program's start-up reads the file with read_settings_file on a loader thread and
// opens the sealed key afterwards (config/stored_key_opening.h), so that a keyring that
// is slow to answer holds up nothing else; load_settings does both at once. save_settings
// is called from the main thread and from workers, and every save in the process is
// serialised around the file write; emit_settings_changed may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/app_handle.h"
#include "platform/data_protection.h"
#include "util/result.h"

namespace koru {

// The stored settings with the plain key, or the defaults when the file is missing,
// unreadable, not UTF-8 or not accepted by the reader (the last with a warning line).
// Writes nothing; it only removes the temporary files that earlier saves, killed
// half-way, left beside the file. A file that was not UTF-8 or not accepted is kept by
// the first save (see save_settings). A stored key is sealed when, without the blanks
// and line ends around it, it begins with "enc:v1:"; it is then that text alone.
Settings load_settings(DataProtection& protection);

// What load_settings reads, without opening a sealed key: `settings` then has an empty
// key and `sealed_key` the stored "enc:v1:" text, blanks around it trimmed (empty when no
// key is sealed). Every other stored key (none, plain, another system's keyring) is
// dealt with here as load_settings deals with it.
struct StoredSettings {
    Settings settings;
    std::string sealed_key;
};
StoredSettings read_settings_file();

// A stored key text as load_settings opens it. `plain` is the key; a key that cannot be
// opened leaves it empty. When a sealed key could not be opened only because the store
// that keeps its key is out of reach in this run (DataProtection::store_out_of_reach),
// `unopened` holds the stored text, for AiSettings::unopened_key, with a line that says
// so; any other failure gives the "[secret] 復号できませんでした..." line.
struct OpenedKey {
    std::string plain;
    std::string unopened;
};

// May wait for the keyring: never on the main thread.
OpenedKey open_sealed_key(const std::string& sealed, DataProtection& protection);

// Writes the whole record (its key protected) in the pretty layout; with an empty key
// and an unopened one, the unopened key's stored text as it was read. Errors:
// "設定ディレクトリ作成失敗: {}", "CryptProtectData が失敗", "設定の保存に失敗: {}".
// The file is replaced whole or not at all; `settings` itself is never changed.
// The first save after a load that refused the file keeps that file beside it first, as
// "settings.json.broken" (replacing an older one), with a line that says so; when that
// copy cannot be written the save fails ("設定の保存に失敗: {}") and replaces nothing.
Status save_settings(const Settings& settings, DataProtection& protection);

// Where a save of this run kept the settings file that the load refused; empty when
// none was kept.
std::filesystem::path kept_refused_settings_file();

// The record in the page's compact JSON (the form of get_settings and
// "settings-changed"): with "settings_file_kept" at the end once a refused file was kept.
std::string settings_for_page(const Settings& settings);

// The same two with the protection of this OS (system_data_protection()).
Settings load_settings();
Status save_settings(const Settings& settings);

// Sends "settings-changed" with the record in the page's compact JSON, the key plain.
Status emit_settings_changed(AppHandle& app, Settings settings);

// The bytes of the hex part of an "enc:v1:" value: two hex digits (either case) a byte;
// the first piece that is not two such digits fails with "invalid digit found in string".
Result<std::string> decode_hex_pairs(std::string_view hex);

}  // namespace koru
