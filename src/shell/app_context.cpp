/*
 * Builds the application context. build_context hands the configuration's fixed version and
 * development-server texts to build_context_from. That function parses them with
 * parse_semantic_version and parse_url, copies the configured windows, builds the access policy,
 * and adds the updater settings and the drawn icon. Every step that can fail returns at once, so
 * the caller gets either a complete context or one error text.
 */
#include "shell/app_context.h"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "config/app_config.h"

namespace koru::shell {

namespace {


// Accepts plain decimal only. Empty text and leading zeros are refused, so "0" passes and "01"
// does not. from_chars takes no sign and must consume every character, so "1a" fails, as does any
// value above 2^64-1.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// A round badge in the product's accent colour with a white microphone, drawn once.
IconPixels draw_icon() {
    // Zero-initialised, so each pixel skipped by the radius test stays fully transparent.
    IconPixels px{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const double cx = x + 0.5 - 16.0, cy = y + 0.5 - 16.0;
            const double r = std::sqrt(cx * cx + cy * cy);
            std::uint8_t* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            if (r > 15.0) continue;  // transparent around the badge
            const bool capsule = std::abs(cx) <= 4.0 && cy >= -9.0 && cy <= 3.0 &&
                                 (cy >= -5.0 || std::hypot(cx, cy + 5.0) <= 4.0);
            const bool stand = (std::abs(cx) <= 1.0 && cy > 6.0 && cy <= 10.0) ||
                               (std::abs(cx) <= 5.0 && cy > 9.0 && cy <= 10.5) ||
                               (std::abs(std::hypot(cx, cy + 1.0) - 7.0) <= 1.0 && cy >= -1.0 && cy <= 6.5);
            const bool white = capsule || stand;
            p[0] = white ? 255 : 0x4f;
            p[1] = white ? 255 : 0x6b;
            p[2] = white ? 255 : 0xf5;
            // Smooths the rim: alpha falls linearly between radius 14 and 15. For example, r =
            // 14.5 gives 255 × 0.5 = 127.5, truncated to 127.
            p[3] = r > 14.0 ? static_cast<std::uint8_t>(255.0 * (15.0 - r)) : 255;
        }
    }
    return px;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL; empty when the URL has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    // Any error, a missing part included, yields an empty string. The text allocated by libcurl is
    // copied, then released with curl_free.
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string value = text;
    curl_free(text);
    return value;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
    // The deleter frees the handle on every return path.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return Err("out of memory");
    const std::string whole(text);
    // An embedded NUL would let libcurl see only the text before it, so such input is refused
    // instead of being silently shortened.
    if (whole.size() != std::char_traits<char>::length(whole.c_str())) return Err("the address holds a NUL byte");
    if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), 0); code != CURLUE_OK)
        return Err(curl_url_strerror(code));
    ParsedUrl parsed;
    parsed.scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (parsed.scheme != "http" && parsed.scheme != "https") return Err("not an http or https address");
    parsed.host = url_part(url.get(), CURLUPART_HOST);
    if (parsed.host.empty()) return Err("no host");
    // CURLU_DEFAULT_PORT supplies the scheme's default when the address names no port, so an https
    // address without one yields "443". The text must then be a whole number from 1 to 65535.
    const std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    unsigned int number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
        return Err("no usable port");
    parsed.port = static_cast<std::uint16_t>(number);
    parsed.path = url_part(url.get(), CURLUPART_PATH);
    // Read back from the parsed handle, so this is libcurl's normalised form, not the input as
    // given.
    parsed.text = url_part(url.get(), CURLUPART_URL);
    return parsed;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        if (!parse_number(text.substr(0, dot), *parts[i])) return std::nullopt;
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    return v;
}

Result<AppContext> build_context(EmbeddedAssets assets) {
    return build_context_from({app_config::kVersion, app_config::kDevServerUrl}, assets);
}

Result<AppContext> build_context_from(const ContextTexts& texts, EmbeddedAssets assets) {
    AppContext ctx;
    ctx.product_name = app_config::kProductName;
    ctx.version_text = texts.version;
    const auto version = parse_semantic_version(texts.version);
    if (!version) return Err("invalid version text in the application configuration");
    ctx.version = *version;
    Result<ParsedUrl> dev_server = parse_url(texts.dev_server);
    if (!dev_server)
        return Err("invalid development server address in the application configuration: " + dev_server.error());
    ctx.dev_server = std::move(*dev_server);
    ctx.identifier = app_config::kIdentifier;
    ctx.description = app_config::kDescription;

    for (const app_config::WindowConfig& w : app_config::kWindows) {
        WindowConfig window;
        window.label = w.label;
        window.page = w.page;
        window.title = w.title;
        window.width = static_cast<int>(w.width);
        window.height = static_cast<int>(w.height);
        window.min_width = static_cast<int>(w.min_width);
        window.min_height = static_cast<int>(w.min_height);
        window.centred = w.centered;
        ctx.windows.push_back(window);
    }

    // Building the policy here means a grant naming an unknown permission fails the whole context.
    Result<AccessPolicy> policy = build_access_policy();
    if (!policy) return Err(policy.error());
    ctx.access_policy = std::move(*policy);
    ctx.assets = assets;

    // The deployment's feed and key (lib/app_config.cpp); unset ones are left out.
    for (std::string_view endpoint : app_config::update_endpoints())
        if (!endpoint.empty()) ctx.updater.endpoints.emplace_back(endpoint);
    // Taken as it stands; unlike the endpoints, it gets no emptiness check.
    ctx.updater.pubkey = app_config::updater_public_key();
    ctx.default_icon = draw_icon();
    return ctx;
}

WindowConfig hud_window_config() {
    WindowConfig hud;
    // Uses the same index.html as the main page, told apart by the "#hud" fragment. The minimum
    // sizes stay 0, and the window is not centred.
    hud.label = "hud";
    hud.page = "index.html#hud";
    hud.title = "KORU HUD";
    hud.width = 120;
    hud.height = 30;
    return hud;
}

}  // namespace koru::shell
