#include "platform/windows/dpapi_protection.h"

#include <windows.h>
#include <dpapi.h>

#include <climits>

#include "secret/protections.h"

namespace koru::platform {
namespace {

DATA_BLOB input_blob(std::string_view bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    // The service only reads its input.
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

}  // namespace

Result<std::string> DpapiProtection::protect(std::string_view plain) {
    if (plain.size() > static_cast<std::size_t>(UINT_MAX)) return Err("CryptProtectData が失敗");
    DATA_BLOB in = input_blob(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return Err("CryptProtectData が失敗");
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
}

Result<std::string> DpapiProtection::unprotect(std::string_view blob) {
    if (blob.size() > static_cast<std::size_t>(UINT_MAX)) return Err("CryptUnprotectData が失敗");
    DATA_BLOB in = input_blob(blob);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return Err("CryptUnprotectData が失敗");
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The service's copy of the key is wiped before its memory goes back.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace koru::platform

namespace koru {

DataProtection& system_data_protection() {
    // Never destroyed: workers may still seal or open while the process exits.
    static auto* protection = new platform::DpapiProtection();
    return *protection;
}

std::string_view system_data_protection_store() { return "dpapi"; }

// DPAPI needs no store to be chosen: sealing never waits on anything but the call.
bool system_data_protection_ready() { return true; }

void prepare_system_data_protection() {}

}  // namespace koru
