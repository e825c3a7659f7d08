// Signatures made by the real minisign tool, checked by our verifier.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include "update/update_fixture.h"

namespace koru::update {
namespace {
namespace fs = std::filesystem;
using namespace koru::testing;

// Replaces line `index` (0-based) of a .minisig text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    // Splits on '\n' with no empty element after a final newline; every line, the replaced one
    // included, gets a '\n' back. lines.at throws when index is past the last line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string line_of(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Two keys and two files per test, all under a fresh folder removed in TearDown.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("koru-minisign-");
        key = make_minisign_key(dir, "release");
        other_key = make_minisign_key(dir, "other");
        file = dir / "package.tar.gz";
        // The file ends in "the package", the last byte of which the changed-file test alters.
        write_file_bytes(file, std::string(100000, 'k') + "the package");
        other_file = dir / "other.tar.gz";
        write_file_bytes(other_file, "another package");
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir, file, other_file;
    MinisignKey key, other_key;
};

TEST_F(Minisign, GoodSignaturesVerifyBothPrehashedAndLegacy) {
    // 152 characters, or a few less when the key id starts with zero digits.
    ASSERT_GE(key.pubkey.size(), 148u);
    ASSERT_LE(key.pubkey.size(), 152u);
    const std::string prehashed = minisign_sign(key, file);
    // The signature line's prefix shows the form: "RU" for prehashed, "RW" for legacy, as checked
    // below.
    EXPECT_EQ(line_of(prehashed, 1).substr(0, 2), "RU") << "minisign signs prehashed (\"ED\") by default";
    EXPECT_TRUE(verify_minisign(file, prehashed, key.pubkey));
    const std::string legacy = minisign_sign(key, file, /*legacy=*/true);
    EXPECT_EQ(line_of(legacy, 1).substr(0, 2), "RW");
    EXPECT_TRUE(verify_minisign(file, legacy, key.pubkey));
    // Windows line ends, as a feed written on another system may carry them.
    std::string crlf;
    // Each '\n' becomes "\r\n", the whole text included.
    for (char c : prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify_minisign(file, crlf, key.pubkey));
    // Empty lines at the end, as an editor or a copy leaves them.
    for (const char* tail : {"\n", "\n\n", "\r\n"}) EXPECT_TRUE(verify_minisign(file, prehashed + tail, key.pubkey)) << tail;
}

TEST_F(Minisign, TheVerifiedTrustedCommentIsGiven) {
    // The fourth argument becomes the trusted comment, which the verifier answers with once the
    // signature holds.
    const std::string sig = minisign_sign(key, file, false, "koru 0.3.0 linux-x86_64 koru-0.3.0-linux-x86_64.tar.gz");
    Result<std::string> comment = verify_minisign(file, sig, key.pubkey);
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "koru 0.3.0 linux-x86_64 koru-0.3.0-linux-x86_64.tar.gz");
}

// Each case runs with prehashed and legacy signatures, and all of them must fail with the same
// kSignatureFailed text.
TEST_F(Minisign, EveryFailureHasTheOneText) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string good = minisign_sign(key, file, legacy);
        const std::string other_files_signature = minisign_sign(key, other_file, legacy);
        const std::string by_other_key = minisign_sign(other_key, file, legacy);
        std::string sig_line = line_of(good, 1);
        std::string garbled = sig_line;
        // Swapping 'A' and 'B' at index 20 keeps the line valid Base64 while changing the decoded
        // bytes; '!' below is outside the alphabet.
        garbled[20] = garbled[20] == 'A' ? 'B' : 'A';
        std::string bad_char = sig_line;
        bad_char[20] = '!';
        std::string global_garbled = line_of(good, 3);
        global_garbled[10] = global_garbled[10] == 'A' ? 'B' : 'A';

        struct Case {
            const char* what;
            std::string signature;
            std::string pubkey;
        };
        const Case cases[] = {
            {"another key", by_other_key, key.pubkey},
            {"checked with another key", good, other_key.pubkey},
            {"the signature of another file", other_files_signature, key.pubkey},
            {"a changed trusted comment", with_line(good, 2, "trusted comment: koru test release!"), key.pubkey},
            {"a flipped signature byte", with_line(good, 1, garbled), key.pubkey},
            {"a foreign Base64 character", with_line(good, 1, bad_char), key.pubkey},
            {"a cut signature line", with_line(good, 1, sig_line.substr(0, sig_line.size() - 4)), key.pubkey},
            {"a garbled global signature", with_line(good, 3, global_garbled), key.pubkey},
            {"the text cut short", good.substr(0, good.size() / 2), key.pubkey},
            {"an empty signature", "", key.pubkey},
            {"an empty line inside", with_line(good, 1, "\n" + sig_line), key.pubkey},
            {"text after the end", good + "\nmore\n", key.pubkey},
            {"a cut key", good, key.pubkey.substr(0, 120)},
            {"a garbled key", good, std::string("!").append(key.pubkey, 1)},
            {"no key", good, ""},
        };
        for (const Case& c : cases) {
            auto st = verify_minisign(file, c.signature, c.pubkey);
            ASSERT_FALSE(st) << c.what;
            EXPECT_EQ(st.error(), kSignatureFailed) << c.what;
        }
    }
}

TEST_F(Minisign, AChangedFileFailsUnderTheSameKeyId) {
    for (bool legacy : {false, true}) {
        const std::string good = minisign_sign(key, file, legacy);
        // Only the last byte changes, 'e' to 'f', so the key id in the signature still matches.
        write_file_bytes(file, std::string(100000, 'k') + "the packagf");
        auto st = verify_minisign(file, good, key.pubkey);
        ASSERT_FALSE(st) << legacy;
        EXPECT_EQ(st.error(), kSignatureFailed);
        // The original content is written back so the legacy round signs and checks the unchanged
        // file.
        write_file_bytes(file, std::string(100000, 'k') + "the package");
    }
    // A file that does not exist fails with the same text as a bad signature.
    auto missing = verify_minisign(dir / "gone.tar.gz", minisign_sign(key, file), key.pubkey);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kSignatureFailed);
}

}  // namespace
}  // namespace koru::update
