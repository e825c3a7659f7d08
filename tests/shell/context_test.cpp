// The constant configuration and the texts the bridge hands to the pages (the access
// policy it holds has tests of its own, access_policy_test.cpp).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/access_policy.h"
#include "shell/app_context.h"
#include "shell/desktop_shell.h"

namespace koru::shell {
namespace {

// The fixed configuration built over the linked embedded assets, checked field by field against
// the project's version macro and the main window's layout.
TEST(AppContext, ProductMainWindowAndIcon) {
    const auto ctx = build_context(EmbeddedAssets::linked());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->product_name, "KORU");
    EXPECT_EQ(ctx->version_text, KORU_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(ctx->version.major) + "." + std::to_string(ctx->version.minor) + "." +
                  std::to_string(ctx->version.patch),
              KORU_PROJECT_VERSION);
    EXPECT_EQ(ctx->identifier, "com.koru.app");
    EXPECT_EQ(ctx->description.size(), 40u);
    ASSERT_EQ(ctx->windows.size(), 1u);
    const WindowConfig& main = ctx->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "KORU");
    EXPECT_EQ(main.width, 900);
    EXPECT_EQ(main.height, 640);
    EXPECT_EQ(main.min_width, 620);
    EXPECT_EQ(main.min_height, 460);
    EXPECT_TRUE(main.centred);
    // 4096 bytes is 32 × 32 pixels of four bytes each; byte 3 is the first pixel's alpha, and (16
    // * 32 + 16) * 4 + 3 is the alpha of the pixel at row 16, column 16.
    EXPECT_EQ(ctx->default_icon.size(), 4096u);
    // Transparent corners, an opaque centre.
    EXPECT_EQ(ctx->default_icon[3], 0);
    EXPECT_EQ(ctx->default_icon[(16 * 32 + 16) * 4 + 3], 255);
    // Deployment settings are unset until a distribution fills them in.
    EXPECT_TRUE(ctx->updater.endpoints.empty());
    // The policy of the shell's commands and the assets it was given.
    EXPECT_EQ(ctx->access_policy.allow_list.size(), 97u);
    // Pointer equality shows the context refers to the embedded table itself rather than a copy of
    // its entries.
    EXPECT_EQ(ctx->assets.entries().data(), embedded_asset_table().data());
    EXPECT_EQ(ctx->assets.entries().size(), embedded_asset_table().size());
}

TEST(AppContext, DevelopmentServerAddress) {
    const auto ctx = build_context(EmbeddedAssets{});
    ASSERT_TRUE(ctx) << ctx.error();
    // Fields are the normalised full text, scheme, host, port and path.
    EXPECT_EQ(ctx->dev_server, (ParsedUrl{"http://localhost:1420/", "http", "localhost", 1420, "/"}));
    // Built again, the same.
    EXPECT_EQ(build_context(EmbeddedAssets{})->dev_server, ctx->dev_server);
}

TEST(AppContext, AFixedTextThatDoesNotParseFailsTheBuild) {
    // The pair is version text then development server address; a space instead of a colon makes
    // the address fail to parse.
    const auto bad_address = build_context_from({"0.2.0", "localhost 1420"}, EmbeddedAssets{});
    ASSERT_FALSE(bad_address);
    EXPECT_TRUE(bad_address.error().starts_with("invalid development server address in the application configuration: "))
        << bad_address.error();
    // A version with two components is rejected before the valid address is ever relevant.
    const auto bad_version = build_context_from({"0.2", "http://localhost:1420/"}, EmbeddedAssets{});
    ASSERT_FALSE(bad_version);
    EXPECT_EQ(bad_version.error(), "invalid version text in the application configuration");
    // The same pair with both texts valid succeeds, so each failure above comes from its one bad
    // text.
    EXPECT_TRUE(build_context_from({"0.2.0", "http://localhost:1420/"}, EmbeddedAssets{}));
}

TEST(AppContext, UrlParsing) {
    // The query stays in the full text but is dropped from the path.
    EXPECT_EQ(*parse_url("http://127.0.0.1:8080/a/b?x=1"),
              (ParsedUrl{"http://127.0.0.1:8080/a/b?x=1", "http", "127.0.0.1", 8080, "/a/b"}));
    // With no port, https defaults to 443, and an empty path becomes "/" in both the path and the
    // full text.
    EXPECT_EQ(*parse_url("https://example.com"), (ParsedUrl{"https://example.com/", "https", "example.com", 443, "/"}));
    // Rejected: empty text, no scheme, a space, no host, an unsupported scheme, an unclosed
    // bracket, a port above 65535, a space in the host, and a bare path.
    for (const char* bad : {"", "localhost:1420", "localhost 1420", "http://", "ftp://example.com/",
                            "http://[::1/", "http://example.com:99999/", "http://exa mple.com/", "/index.html"})
        EXPECT_FALSE(parse_url(bad)) << bad;
    // Subtracting one drops only the terminator, so the view still holds the NUL inside the host.
    constexpr char kWithNul[] = "http://a\0b/";
    EXPECT_FALSE(parse_url(std::string_view(kWithNul, sizeof kWithNul - 1)));
}

TEST(AppContext, HudWindow) {
    const WindowConfig hud = hud_window_config();
    EXPECT_EQ(hud.label, "hud");
    EXPECT_EQ(hud.page, "index.html#hud");
    EXPECT_EQ(hud.title, "KORU HUD");
    EXPECT_EQ(hud.width, 120);
    EXPECT_EQ(hud.height, 30);
}

TEST(AppContext, VersionParsing) {
    EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
    // Leading zeros, a pre-release suffix, a leading space and an empty component all fail, like
    // wrong counts of parts.
    for (const char* bad : {"", "0.2", "0.2.0.1", "01.2.0", "0.2.x", "0.2.0-beta", " 0.2.0", "0..0"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(Bridge, ReplyEnvelopes) {
    // The ok value is inserted as raw JSON text; empty text becomes null.
    EXPECT_EQ(reply_envelope(std::string("{\"a\":1}")), "{\"ok\":{\"a\":1}}");
    EXPECT_EQ(reply_envelope(std::string("null")), "{\"ok\":null}");
    EXPECT_EQ(reply_envelope(std::string()), "{\"ok\":null}");
    // Parsing the reply back proves the quotes, newline and Japanese text of an error are escaped
    // into a valid JSON string.
    const auto err = nlohmann::json::parse(reply_envelope(Err("履歴DBが未初期化 \"x\"\n")));
    EXPECT_EQ(err, (nlohmann::json{{"err", "履歴DBが未初期化 \"x\"\n"}}));
}

TEST(Bridge, EventScriptCarriesNameAndPayloadAsStringLiterals) {
    const std::string script = event_dispatch_script("status", "\"</script>\\\");alert(1)//\u2028\"");
    const std::string prefix = "window.__koru&&window.__koru.dispatch&&window.__koru.dispatch(";
    ASSERT_TRUE(script.starts_with(prefix));
    ASSERT_TRUE(script.ends_with(");"));
    // What sits between the parentheses is a JSON array's inside: two strings, nothing else.
    const std::string inner = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    // If the payload's quote, backslash, closing script tag or U+2028 escaped its literal, this
    // parse would fail or yield more than two elements.
    const auto args = nlohmann::json::parse("[" + inner + "]");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "status");
    EXPECT_EQ(args[1], "\"</script>\\\");alert(1)//\u2028\"");
}

}  // namespace
}  // namespace koru::shell
