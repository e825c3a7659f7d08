// The data protections of this OS: the API key sealed with AES-256-GCM under a per-user
// key that lives in the keyring (Secret Service) when one answers, else in the key file.
//
// On Linux system_data_protection() (declared in platform/data_protection.h, defined
// by the Linux backend in platform/linux/keyring_data_protection.cpp) chooses once per
// process, on the first seal or open that needs it (never before: a start with no
// stored key leaves the keyring alone): the keyring's key when the keyring answers
// within a few seconds (creating the key there when it has none, under a lock that
// every process on that keyring takes, so that two first uses at once make one key),
// else the key file.
// A keyring that did not answer is not asked again in that process: every later seal
// uses the key file at once. Opening tries the key file's key first when there is a
// key file (that asks the keyring nothing), then the chosen store's, so a blob sealed
// while the keyring was away still opens when it is back. The choice is logged once as
// "[secret] ...". All of it is safe from any thread; the first seal or open may wait
// for the keyring (a few seconds at most; some seconds more while another process
// makes the keyring's first key), so the main thread never makes it: it calls
// prepare_system_data_protection() on a worker first when the choice is not made yet.
#pragma once

#include <optional>
#include <string_view>

#include "platform/data_protection.h"
#include "secret/secret_key.h"

namespace koru {

// Seals with the key file's key (created on first protect; never on unprotect).
class KeyFileProtection final : public DataProtection {
public:
    Result<std::string> protect(std::string_view plain) override;
    Result<std::string> unprotect(std::string_view blob) override;
};

// Seals with the keyring's key, fetched once when the protection is made.
class SecretServiceProtection final : public DataProtection {
public:
    // With the keyring's key (created there when absent); fails, saying why, when the
    // keyring does not answer in time or holds a damaged key.
    static Result<SecretServiceProtection> connect();

    Result<std::string> protect(std::string_view plain) override;
    Result<std::string> unprotect(std::string_view blob) override;

private:
    explicit SecretServiceProtection(SecretKey key) : key_(std::move(key)) {}
    SecretKey key_;
};

// The store whose key system_data_protection() seals with: "secret-service" or
// "key-file" on Linux, "dpapi" on Windows. Makes the choice when nothing has used the
// protection yet. Defined by the platform backend, which owns the choice.
std::string_view system_data_protection_store();

// True once the choice of store is made: sealing and opening then no longer contact
// the keyring. Any thread; never waits.
bool system_data_protection_ready();

// Makes the choice now (contacting the keyring, waiting a few seconds at most) unless
// it is made. For worker threads only.
void prepare_system_data_protection();

}  // namespace koru
