// Test helper: seals its argument in a process of its own, so tests can check that a
// key made by one process is the key of the next; and opens the settings' stored key as
// start-up does, standing for a later start of the program.
//   koru_secret_seal_tool key-file|system PLAIN   -> prints "blob=HEX" (and for
//   "system" a line "store=NAME" first)
//   koru_secret_seal_tool open-settings          -> reads settings.json, opens its key
//   with the system protection and prints "key=PLAIN" and "unopened=0|1"
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/settings_file.h"
#include "config/stored_key_opening.h"
#include "secret/protections.h"

namespace {

int open_settings() {
    koru::StoredSettings stored = koru::read_settings_file();
    auto settings = std::make_shared<koru::Guarded<koru::Settings>>(stored.settings);
    koru::StoredKeyOpening opening(settings);
    opening.open(stored.sealed_key, koru::system_data_protection());
    const koru::Settings opened = *settings->lock();
    std::printf("key=%s\n", opened.ai.api_key.c_str());
    std::printf("unopened=%d\n", opened.ai.unopened_key.empty() ? 0 : 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "open-settings") == 0) return open_settings();
    if (argc != 3) return 2;
    koru::KeyFileProtection key_file;
    const bool system = std::strcmp(argv[1], "system") == 0;
    koru::DataProtection& protection = system ? koru::system_data_protection() : key_file;
    if (system) std::printf("store=%s\n", std::string(koru::system_data_protection_store()).c_str());
    auto blob = protection.protect(argv[2]);
    if (!blob) {
        std::fprintf(stderr, "seal failed: %s\n", blob.error().c_str());
        return 1;
    }
    std::string hex;
    for (unsigned char c : *blob) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0f];
    }
    std::printf("blob=%s\n", hex.c_str());
    return 0;
}
