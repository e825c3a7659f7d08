#include "secret/protections.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/keyring.h"
#include "secret/key_file.h"
#include "secret/sealing.h"
#include "util/log.h"

namespace koru {
namespace {

// Long enough for a keyring on a busy session bus, short enough that a keyring that
// never answers (locked with a dialog nobody sees, no HOME) barely delays start-up.
constexpr std::chrono::milliseconds kKeyringTimeout{3000};
constexpr std::string_view kKeyringItem = "sealing-key-v1";
constexpr std::string_view kKeyringLabel = "koru: APIキー保護用の鍵";

Result<std::optional<SecretKey>> keyring_key() {
    auto found = platform::keyring_lookup(kKeyringItem, kKeyringTimeout);
    if (!found) return UserError{found.error()};
    if (!*found) return std::optional<SecretKey>();
    auto key = SecretKey::from_hex(**found);
    wipe(**found);
    // Never replaced: a damaged item may still be the only copy someone can repair.
    if (!key) return Err("Secret Service の鍵が壊れています");
    return key;
}

Result<SecretKey> keyring_key_or_create() {
    auto existing = keyring_key();
    if (!existing) return UserError{existing.error()};
    if (*existing) return **existing;

    auto fresh = SecretKey::generate();
    if (!fresh) return UserError{fresh.error()};
    std::string hex = fresh->to_hex();
    const auto stored = platform::keyring_store(kKeyringItem, kKeyringLabel, hex, kKeyringTimeout);
    wipe(hex);
    if (!stored) return UserError{stored.error()};
    // Read it back: when two processes create the key at once the keyring keeps the
    // last one stored, and that is the one every later start will find.
    auto kept = keyring_key();
    if (!kept) return UserError{kept.error()};
    if (!*kept) return Err("Secret Service に保存した鍵が見つかりません");
    return **kept;
}

}  // namespace

Result<std::string> KeyFileProtection::protect(std::string_view plain) {
    auto key = read_or_create_key_file(key_file_path());
    if (!key) {
        log_error("secret", "鍵ファイルを使えません（" + key_file_path().string() + "）: " + key.error());
        return UserError{key.error()};
    }
    return seal_with_key(*key, plain);
}

Result<std::string> KeyFileProtection::unprotect(std::string_view blob) {
    auto key = read_key_file(key_file_path());
    if (!key) {
        log_error("secret", "鍵ファイルを使えません（" + key_file_path().string() + "）: " + key.error());
        return UserError{key.error()};
    }
    if (!*key) return Err("鍵ファイルがありません");
    return open_with_key(**key, blob);
}

Result<SecretServiceProtection> SecretServiceProtection::connect() {
    auto key = keyring_key_or_create();
    if (!key) return UserError{key.error()};
    return SecretServiceProtection(std::move(*key));
}

Result<std::string> SecretServiceProtection::protect(std::string_view plain) { return seal_with_key(key_, plain); }

Result<std::string> SecretServiceProtection::unprotect(std::string_view blob) { return open_with_key(key_, blob); }

}  // namespace koru
