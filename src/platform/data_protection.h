// DataProtection: seals and opens small secrets (the AI API key) for the current user,
// standing where the OS data-protection service stands. The settings file stores what
// protect() returns; only the same user on the same machine can open it again.
// Called from the main thread and from workers; implementations are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace koru {

class DataProtection {
public:
    virtual ~DataProtection() = default;

    // The sealed blob for `plain`, or a failure whose text is for the log only.
    virtual Result<std::string> protect(std::string_view plain) = 0;

    // The plain bytes sealed in `blob`, or a failure whose text is for the log only.
    virtual Result<std::string> unprotect(std::string_view blob) = 0;

    // True when this protection could not reach the store that keeps its key in this
    // run (a keyring that is locked or does not answer), so that a blob it failed to
    // open may still open in a later run. Never waits.
    virtual bool store_out_of_reach() const { return false; }
};

// The protection that this OS uses for the current user (chosen once, on first use).
DataProtection& system_data_protection();

}  // namespace koru
