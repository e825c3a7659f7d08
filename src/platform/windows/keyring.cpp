// Windows keeps no keyring of the kind the Secret Service is: the API key is sealed by
// the system's data protection for the user, which holds no key of ours. These calls
// say so, and a caller that still asks falls back as it does without a keyring.
#include "platform/keyring.h"

namespace koru::platform {

namespace {
constexpr const char* kNoKeyring = "Windows にはキーリングがありません";
}

Result<std::optional<std::string>> keyring_lookup(std::string_view, std::chrono::milliseconds) {
    return Err(kNoKeyring);
}

Status keyring_store(std::string_view, std::string_view, std::string_view, std::chrono::milliseconds) {
    return Err(kNoKeyring);
}

KeyringLock::~KeyringLock() = default;

Result<std::unique_ptr<KeyringLock>> keyring_lock(std::string_view, std::chrono::milliseconds) {
    return Err(kNoKeyring);
}

}  // namespace koru::platform
