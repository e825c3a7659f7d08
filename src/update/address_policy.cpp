/*
 * Decides whether the updater may fetch an address: libcurl's URL parser splits it, HTTPS passes,
 * and plain HTTP passes only for a loopback host; an address that does not parse is refused with
 * the same text.
 */
#include "update/address_policy.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace koru::update {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Gives an empty string when curl has no such part, so a missing scheme or host just fails the
// comparisons.
std::string part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted form.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

}  // namespace

Status check_update_address(std::string_view url) {
    const std::string refused = "更新の取得先は https のアドレスに限られます: " + std::string(url);
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return Err(refused);
    const std::string scheme = part(u.get(), CURLUPART_SCHEME);
    if (scheme == "https") return {};
    if (scheme == "http" && is_loopback_host(part(u.get(), CURLUPART_HOST))) return {};
    return Err(refused);
}

}  // namespace koru::update
