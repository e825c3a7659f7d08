// The embedded table against the built UI it was made from: every file is there under
// its own path with its exact bytes, everything the pages reference resolves, any
// other path is not found, and the script hashes are the digests of the UI's scripts.
#include "shell/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <openssl/evp.h>

#include "support/sha256_text.h"
#include "support/temp_home.h"

namespace koru::shell {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = KORU_UI_DIST;

std::set<std::string> dist_keys() {
    std::set<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(kDist))
        if (entry.is_regular_file()) {
            std::string key = "/";
            key += entry.path().lexically_relative(kDist).generic_string();
            keys.insert(key);
        }
    return keys;
}

TEST(EmbeddedAssets, TableHoldsEveryBuiltFileWithItsExactBytes) {
    std::set<std::string> table_keys;
    for (const EmbeddedAsset& asset : embedded_asset_table()) {
        table_keys.insert(asset.key);
        const auto found = find_asset(asset.key);
        ASSERT_TRUE(found) << asset.key;
        EXPECT_EQ(found->body.size(), asset.plain_size) << asset.key;
        EXPECT_EQ(found->body, koru::testing::read_file_bytes(kDist / std::string(asset.key).substr(1))) << asset.key;
    }
    EXPECT_EQ(table_keys, dist_keys());
    EXPECT_TRUE(table_keys.count("/index.html"));
}

TEST(EmbeddedAssets, ContentTypesFollowTheFileKind) {
    const std::pair<std::regex, std::string> kinds[] = {
        {std::regex(R"(.*\.html$)"), "text/html; charset=utf-8"},
        {std::regex(R"(.*\.js$)"), "text/javascript; charset=utf-8"},
        {std::regex(R"(.*\.css$)"), "text/css; charset=utf-8"},
        {std::regex(R"(.*\.png$)"), "image/png"},
    };
    for (const EmbeddedAsset& asset : embedded_asset_table()) {
        for (const auto& [pattern, type] : kinds)
            if (std::regex_match(std::string(asset.key), pattern)) {
                EXPECT_EQ(std::string(asset.content_type), type) << asset.key;
            }
    }
}

TEST(EmbeddedAssets, EveryReferenceOfThePagesResolves) {
    const auto index = find_asset("/index.html");
    ASSERT_TRUE(index);
    // Absolute references of the page (scripts and style sheets).
    const std::regex absolute_ref(R"re((?:src|href)="(/[^"]+)")re");
    int absolute = 0;
    for (std::sregex_iterator it(index->body.begin(), index->body.end(), absolute_ref), end; it != end; ++it) {
        ++absolute;
        EXPECT_TRUE(find_asset((*it)[1].str())) << (*it)[1].str();
    }
    if (kDist.filename() == "placeholder") GTEST_SKIP() << "the web UI is not built; only the placeholder page is embedded";
    EXPECT_GE(absolute, 2);
    // Relative imports between the scripts under /assets/, and absolute asset paths in them.
    const std::regex relative_ref(R"re(["'`]\./([A-Za-z0-9_.-]+\.(?:js|css|png))["'`])re");
    const std::regex asset_ref(R"re(["'`](/assets/[A-Za-z0-9_.-]+)["'`])re");
    int relative = 0;
    for (const EmbeddedAsset& asset : embedded_asset_table()) {
        const std::string key = asset.key;
        if (!key.ends_with(".js")) continue;
        const std::string body = find_asset(key)->body;
        for (std::sregex_iterator it(body.begin(), body.end(), relative_ref), end; it != end; ++it) {
            ++relative;
            EXPECT_TRUE(find_asset("/assets/" + (*it)[1].str())) << key << " -> " << (*it)[1].str();
        }
        for (std::sregex_iterator it(body.begin(), body.end(), asset_ref), end; it != end; ++it)
            EXPECT_TRUE(find_asset((*it)[1].str())) << key << " -> " << (*it)[1].str();
    }
    EXPECT_GE(relative, 1);
}

TEST(EmbeddedAssets, OnlyExactPathsAreFound) {
    for (const char* path : {"/index.htm", "index.html", "/INDEX.HTML", "/index.html/", "//index.html",
                             "/./index.html", "/assets/../index.html", "", "/", "/assets/"})
        EXPECT_FALSE(find_asset(path)) << path;
}

TEST(EmbeddedAssets, ScriptHashesForEveryPageAreTheDigestsOfTheScripts) {
    const EmbeddedAssets assets = EmbeddedAssets::linked();
    // What each hash must be the digest of: the scripts of the built UI, in key order.
    std::vector<std::string> scripts;
    for (const EmbeddedAsset& asset : assets.entries())
        if (std::string(asset.key).ends_with(".js")) scripts.push_back(assets.get(asset.key)->body);
    if (kDist.filename() != "placeholder") {
        // The main script and the updater's and the process service's modules.
        EXPECT_EQ(scripts.size(), 3u);
    }
    // The page, and any other key alike: the same list for every page, none of a page's own.
    for (const char* key : {"/index.html", "/index.htm", "/assets/x.js", ""}) {
        const std::vector<std::string> hashes = assets.script_hashes(key);
        ASSERT_EQ(hashes.size(), scripts.size()) << key;
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            const std::string& hash = hashes[i];
            ASSERT_EQ(hash.size(), 53u) << hash;
            EXPECT_TRUE(hash.starts_with("'sha256-")) << hash;
            EXPECT_TRUE(hash.ends_with("'")) << hash;
            const std::string base64 = hash.substr(8, 44);
            unsigned char digest[48];
            ASSERT_EQ(EVP_DecodeBlock(digest, reinterpret_cast<const unsigned char*>(base64.data()), 44), 33)
                << hash;  // 32 bytes and the padding's zero
            EXPECT_EQ(hex_lower(digest, 32), koru::testing::sha256_hex(scripts[i])) << key << " " << i;
        }
    }
}

}  // namespace
}  // namespace koru::shell
