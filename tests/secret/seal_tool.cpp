// Test helper: seals its argument in a process of its own, so tests can check that a
// key made by one process is the key of the next.
//   koru_secret_seal_tool key-file|system PLAIN   -> prints "blob=HEX" (and for
//   "system" a line "store=NAME" first)
#include <cstdio>
#include <cstring>
#include <string>

#include "secret/protections.h"

int main(int argc, char** argv) {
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
