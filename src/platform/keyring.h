// The user's keyring service (the Secret Service on Linux), holding small text secrets
// of this product by name. Used by the API-key protection to keep its sealing key.
//
// Every call waits at most about `timeout` and then gives up: a keyring that is absent,
// locked, asks for a password or does not answer is a failure, never an endless wait.
// Any thread (the calling thread blocks for the wait); calls are independent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace koru::platform {

// The secret stored under `name`; nullopt when the keyring answers but holds none.
// The failure text (for the log) says why the keyring did not answer.
Result<std::optional<std::string>> keyring_lookup(std::string_view name, std::chrono::milliseconds timeout);

// Stores `secret` under `name` in the default collection, replacing a secret of that
// name; `label` is what keyring managers show for it.
Status keyring_store(std::string_view name, std::string_view label, std::string_view secret,
                     std::chrono::milliseconds timeout);

}  // namespace koru::platform
