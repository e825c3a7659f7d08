// DpapiProtection: the API key sealed by the Windows data-protection service
// (CryptProtectData) for the current user; only the same user on the same machine can
// open the blob again. It is the system_data_protection() of Windows.
// Any thread (the service calls are thread-safe).
#pragma once

#include "platform/data_protection.h"

namespace koru::platform {

class DpapiProtection final : public DataProtection {
public:
    Result<std::string> protect(std::string_view plain) override;
    Result<std::string> unprotect(std::string_view blob) override;
};

}  // namespace koru::platform
