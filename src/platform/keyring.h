// The user's keyring service (the Secret Service on Linux), holding small text secrets
// of this product by name. Used by the API-key protection to keep its sealing key.
//
// Every call waits at most about `timeout` and then gives up: a keyring that is absent,
// locked, asks for a password or does not answer is a failure, never an endless wait.
// Any thread (the calling thread blocks for the wait); calls are independent.
#pragma once

#include <chrono>
#include <memory>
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

// A lock named after `name` that one process at a time holds among all the processes
// that reach the same keyring, for making a secret that must be made once: the holder
// looks for it and stores it only when it is still missing, and the next holder finds
// it. It goes when the holder drops it, and also when the holder ends in any way. On
// Linux it is the name "org.koru.DataProtection.lock_" + `name` (each character other
// than a letter, a digit or "_" as "_") owned on the session bus that the Secret
// Service answers on, by a bus connection of the lock's own; the bus hands it to the
// next in its queue.
class KeyringLock {
public:
    // Defined out of line: inlined into a Result's reset, GCC 12 takes the delete for
    // one of an object that was never allocated.
    virtual ~KeyringLock();
};

// Waits at most about `timeout` for the lock (while another process holds it); fails,
// saying why, when it is not had in that time or the bus does not answer.
Result<std::unique_ptr<KeyringLock>> keyring_lock(std::string_view name, std::chrono::milliseconds timeout);

}  // namespace koru::platform
