// Checking a downloaded update package against its minisign signature with the
// public key the build was configured with. The key is the Base64 of the public-key
// file's text (comment line + key line); the signature is the full text of the
// .minisig file. Ed25519 and BLAKE2b-512 come from OpenSSL. Called by the updater on
// its task thread; no shared state, any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace koru::update {

// The one text every failed check gives, whatever went wrong.
inline constexpr std::string_view kSignatureFailed = "The signature verification failed";

// Succeeds only when the signature was made by the configured key over exactly the
// file's bytes ("Ed") or their BLAKE2b-512 hash ("ED", minisign's default), and the
// global signature covers that signature and its trusted comment; gives that comment,
// the one part of the signature text its maker vouches for. Empty lines at the end of
// the text are allowed.
Result<std::string> verify_minisign(const std::filesystem::path& file, std::string_view signature_text,
                                    std::string_view pubkey_base64);

}  // namespace koru::update
