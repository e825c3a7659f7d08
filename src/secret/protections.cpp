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
// As long as a process holding the lock may take for its three keyring calls.
constexpr std::chrono::milliseconds kKeyringLockWait = 3 * kKeyringTimeout;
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

    // None there yet. Another process on this keyring may be making one at this moment,
    // and the keyring keeps only the last one stored: what the other sealed with its key
    // would never open again. So the key is made under a lock that every process on the
    // keyring takes, by the first to hold it; the next finds that key.
    auto lock = platform::keyring_lock(kKeyringItem, kKeyringLockWait);
    if (!lock) return UserError{lock.error()};
    auto made_meanwhile = keyring_key();
    if (!made_meanwhile) return UserError{made_meanwhile.error()};
    if (*made_meanwhile) return **made_meanwhile;

    auto fresh = SecretKey::generate();
    if (!fresh) return UserError{fresh.error()};
    std::string hex = fresh->to_hex();
    const auto stored = platform::keyring_store(kKeyringItem, kKeyringLabel, hex, kKeyringTimeout);
    wipe(hex);
    if (!stored) return UserError{stored.error()};
    // Read back: the key that every later start will find.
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
