// The data protection of a Linux session: the API key sealed with the keyring's key
// when the Secret Service answers at the first seal or open, else with the key file's
// key (see secret/protections.h for the two). The choice is made once per process:
// a keyring that did not answer in time is not waited for again until the next start,
// and every later seal uses the key file at once.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data_protection.h"
#include "secret/key_file.h"
#include "secret/protections.h"
#include "secret/sealing.h"
#include "util/log.h"

namespace koru {
namespace {

class SystemDataProtection final : public DataProtection {
public:
    // Nothing is asked of the keyring here: only the first seal or open makes the
    // choice, so a start with no stored key never waits for a keyring.
    SystemDataProtection() = default;

    void choose() {
        std::call_once(chosen_once_, [this] {
            auto keyring = SecretServiceProtection::connect();
            if (keyring) {
                keyring_.emplace(std::move(*keyring));
                log_info("secret", "鍵の保存先: secret-service（Secret Service）");
            } else {
                log_info("secret", "鍵の保存先: key-file（" + key_file_path().string() +
                                       "）。Secret Service を使えません: " + keyring.error());
            }
            chosen_.store(true);
        });
    }

    bool chosen() const { return chosen_.load(); }

    std::string_view store() {
        choose();
        return keyring_ ? "secret-service" : "key-file";
    }

    Result<std::string> protect(std::string_view plain) override {
        choose();
        if (keyring_) return keyring_->protect(plain);
        return key_file_.protect(plain);
    }

    Result<std::string> unprotect(std::string_view blob) override {
        // Sealed while the keyring was away: the key file's key opens it without asking
        // the keyring anything, so that one is tried first when there is a key file.
        if (auto key = read_key_file(key_file_path()); key && *key) {
            if (auto opened = open_with_key(**key, blob)) return opened;
        }
        choose();
        if (!keyring_) return key_file_.unprotect(blob);
        return keyring_->unprotect(blob);
    }

    // The keyring did not answer when the store was chosen: what only its key opens
    // cannot be opened in this run.
    bool store_out_of_reach() const override { return chosen_.load() && !keyring_; }

private:
    std::once_flag chosen_once_;
    std::atomic<bool> chosen_{false};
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

bool system_data_protection_ready() { return system_protection().chosen(); }

void prepare_system_data_protection() { system_protection().choose(); }

}  // namespace koru
