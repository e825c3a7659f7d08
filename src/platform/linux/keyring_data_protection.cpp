// The data protection of a Linux session: the API key sealed with the keyring's key
// when the Secret Service answers at the first use, else with the key file's key (see
// secret/protections.h for the two).
#include <optional>
#include <string>

#include "platform/data_protection.h"
#include "secret/key_file.h"
#include "secret/protections.h"
#include "util/log.h"

namespace koru {
namespace {

class SystemDataProtection final : public DataProtection {
public:
    SystemDataProtection() {
        auto keyring = SecretServiceProtection::connect();
        if (keyring) {
            keyring_.emplace(std::move(*keyring));
            log_info("secret", "鍵の保存先: secret-service（Secret Service）");
        } else {
            log_info("secret", "鍵の保存先: key-file（" + key_file_path().string() +
                                   "）。Secret Service を使えません: " + keyring.error());
        }
    }

    std::string_view store() const { return keyring_ ? "secret-service" : "key-file"; }

    Result<std::string> protect(std::string_view plain) override {
        if (keyring_) return keyring_->protect(plain);
        return key_file_.protect(plain);
    }

    Result<std::string> unprotect(std::string_view blob) override {
        if (!keyring_) return key_file_.unprotect(blob);
        auto opened = keyring_->unprotect(blob);
        if (opened) return opened;
        // Sealed while the keyring was away: the key file's key, if there is one.
        auto fallback = key_file_.unprotect(blob);
        if (fallback) return fallback;
        return opened;
    }

private:
    std::optional<SecretServiceProtection> keyring_;
    KeyFileProtection key_file_;
};

SystemDataProtection& system_protection() {
    // Never destroyed: workers may still seal or open while the process exits.
    static auto* protection = new SystemDataProtection();
    return *protection;
}

}  // namespace

DataProtection& system_data_protection() { return system_protection(); }

std::string_view system_data_protection_store() { return system_protection().store(); }

}  // namespace koru
