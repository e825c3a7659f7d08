// "settings.json" in the data directory: loading (with its repairs), saving, and the
// "settings-changed" announcement. The API key is plain in memory and towards the UI; in
// the file it is "enc:v1:" plus the hex of the blob that DataProtection sealed.
// load_settings runs once on the main thread at start-up; save_settings is called from
// the main thread and from workers, and every save in the process is serialised around
// the file write; emit_settings_changed may be called from any thread.
#pragma once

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
// half-way, left beside the file.
Settings load_settings(DataProtection& protection);

// Writes the whole record (its key protected) in the pretty layout. Errors:
// "設定ディレクトリ作成失敗: {}", "CryptProtectData が失敗", "設定の保存に失敗: {}".
// The file is replaced whole or not at all; `settings` itself is never changed.
Status save_settings(const Settings& settings, DataProtection& protection);

// The same two with the protection of this OS (system_data_protection()).
Settings load_settings();
Status save_settings(const Settings& settings);

// Sends "settings-changed" with the record in compact JSON, the key plain.
Status emit_settings_changed(AppHandle& app, Settings settings);

// The bytes of the hex part of an "enc:v1:" value: two hex digits (either case) a byte;
// the first piece that is not two such digits fails with "invalid digit found in string".
Result<std::string> decode_hex_pairs(std::string_view hex);

}  // namespace koru
