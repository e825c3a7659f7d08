// The settings file on a real file system under a private HOME: loading and its repairs
// and log lines, the stored key forms, saving with a protected key, durable replacement,
// the data directory, and the "settings-changed" announcement.
#include "config/settings_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/data_dir.h"
#include "config/settings_json.h"
#include "support/ended_process.h"
#include "support/env_vars.h"
#include "support/platform_differences.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"
#include "util/os_error.h"

namespace koru {
namespace {

namespace fs = std::filesystem;

// Seals by XOR behind a marker, so a blob that is not ours is refused like a foreign one.
class XorProtection : public DataProtection {
public:
    // Puts the two-byte marker "K1" in front and XORs each byte with one fixed byte, so the result
    // is two bytes longer than the input and unprotect gives the input back exactly.
    Result<std::string> protect(std::string_view plain) override {
        std::string out = "K1";
        for (char c : plain) out += static_cast<char>(c ^ 0x5A);
        return out;
    }
    // Anything that does not start with the marker is refused. For example, hex_of("garbage")
    // decodes back to "garbage", which starts with "ga" and so is refused. Applying the same XOR a
    // second time undoes protect.
    Result<std::string> unprotect(std::string_view blob) override {
        if (blob.substr(0, 2) != "K1") return Err("not sealed by this user");
        std::string out;
        for (char c : blob.substr(2)) out += static_cast<char>(c ^ 0x5A);
        return out;
    }
};

// Fails both ways. The tests use it to show that an empty key never reaches protect, and that a
// failed seal stops the save before the file is touched.
class FailingProtection : public DataProtection {
public:
    Result<std::string> protect(std::string_view) override { return Err("store locked"); }
    Result<std::string> unprotect(std::string_view) override { return Err("store locked"); }
};

// Gives two digits per byte, high nibble first. For example, the byte 0xA0 becomes "a0", or "A0"
// when upper is set. The cast to unsigned char keeps bytes above 0x7F from indexing with a
// negative value.
std::string hex_of(std::string_view bytes, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Creates the data directory first, because the case with no file shows that neither TempHome nor
// loading leaves it behind.
void write_settings_file(const std::string& bytes) {
    fs::create_directories(settings_path().parent_path());
    testing::write_file_bytes(settings_path(), bytes);
}

// The loaded record together with everything the load printed, so tests can compare whole log
// lines exactly.
struct Logged {
    Settings settings;
    std::string out;
    std::string err;
};

// Capture of both streams starts before load_settings runs inside the initializer, so its log
// lines land in out and err. The two Get calls must come after the load, since each one ends its
// capture.
Logged load_logged(DataProtection& protection) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Logged r{load_settings(protection), "", ""};
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

// The exact standard-output line expected after a file was read, including the full path and the
// trailing newline.
std::string loaded_line() { return "[config] 設定を読み込み: " + settings_path().string() + "\n"; }

// The standard-error line for a file the reader refused. reader_text is the reader's own message,
// with its line and column.
std::string broken_line(const std::string& reader_text) {
    return "[config] 設定が壊れているため既定値を使います: " + reader_text + "\n";
}

// Names in the data directory other than the settings file: leftovers of a write.
std::set<std::string> other_entries() {
    // Compares file names only and lists only the top level. std::filesystem::directory_iterator
    // throws if the directory does not exist.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(settings_path().parent_path()))
        if (e.path().filename() != "settings.json") names.insert(e.path().filename().string());
    return names;
}

// One row of the load table; each row runs in its own fresh home.
struct LoadCase {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    Settings expected;
    std::string err;  // what goes to standard error
    bool loaded;      // the load line goes to standard output
};

// The expected records are built from the defaults, so each case shows exactly which field the
// file changed, or that nothing changed.
TEST(LoadSettings, FileStatesGiveTheRecordAndTheLinesExpected) {
    const Settings d = default_settings();
    Settings f5 = d;
    f5.hotkey = "F5";
    Settings one_preset = d;
    one_preset.ai.presets = {{"mine", "Mine", "p"}};
    const std::string bom = "\xEF\xBB\xBF";
    // Printed when an empty preset list is replaced by the default presets. That case still counts
    // as a successful read and prints the load line.
    const std::string repaired = "[config] 整形プリセットが空だったため既定値を復元しました\n";

    // The columns follow the bytes. "cut short" ends after {"hotkey": at column 10. In "text after
    // the record" the x is at column 17, after the 15-byte record and a space. Only one byte-order
    // mark is skipped, so the second one fails at column 1. Invalid UTF-8 gives the defaults with
    // no line on either stream.
    const std::vector<LoadCase> cases = {
        {"missing", std::nullopt, d, "", false},
        {"empty", "", d, broken_line("EOF while parsing a value at line 1 column 0"), false},
        {"white space only", " \n", d, broken_line("EOF while parsing a value at line 2 column 0"), false},
        {"plain", R"({"hotkey":"F5"})", f5, "", true},
        {"with byte-order mark", bom + R"({"hotkey":"F5"})", f5, "", true},
        {"two byte-order marks", bom + bom + "{}", d, broken_line("expected value at line 1 column 1"), false},
        {"invalid UTF-8", "{\"hotkey\":\"\xff\"}", d, "", false},
        {"cut short", R"({"hotkey":)", d, broken_line("EOF while parsing a value at line 1 column 10"), false},
        {"wrong type", R"({"sound_feedback":"yes"})", d,
         broken_line("invalid type: string \"yes\", expected a boolean at line 1 column 23"), false},
        {"duplicate key", R"({"model":"a","model":"b"})", d, broken_line("duplicate field `model` at line 1 column 20"),
         false},
        {"text after the record", R"({"hotkey":"F5"} x)", d, broken_line("trailing characters at line 1 column 17"),
         false},
        {"empty preset list", R"({"ai":{"presets":[]}})", d, repaired, true},
        {"one preset", R"({"ai":{"presets":[{"id":"mine","name":"Mine","prompt":"p"}]}})", one_preset, "", true},
    };
    // A new TempHome per case keeps one case's file from reaching the next.
    for (const auto& c : cases) {
        testing::TempHome home;
        if (c.file) write_settings_file(*c.file);
        XorProtection protection;
        const Logged r = load_logged(protection);
        EXPECT_EQ(r.settings, c.expected) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, c.loaded ? loaded_line() : "") << c.name;
        // Only the case with no file checks that a plain load created nothing on disk.
        if (!c.file) {
            EXPECT_FALSE(fs::exists(home.data_dir())) << c.name << ": loading wrote something";
        }
    }
}

TEST(LoadSettings, UnreadableFileGivesTheDefaultsSilently) {
    testing::TempHome home;
    // With a directory at the file's path the read itself fails. The test expects that to be
    // treated differently from a broken file: the defaults come back and neither stream gets a
    // line.
    fs::create_directories(settings_path());  // a directory where the file should be
    XorProtection protection;
    const Logged r = load_logged(protection);
    EXPECT_EQ(r.settings, default_settings());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// stored is the text in ai.api_key, key is the decoded key expected, and err is the expected
// standard-error output.
struct KeyCase {
    std::string stored;
    std::string key;
    std::string err;
};

TEST(LoadSettings, StoredKeyFormsDecodeAsDocumented) {
    XorProtection protection;
    // protect on XorProtection never fails, so dereferencing the result here is safe to rely on.
    const std::string blob = *protection.protect("sk-テスト");
    const std::string keyring = "[secret] 別OSで保存されたキーのため読み込めません（入力し直してください）\n";
    auto undecodable = [](const std::string& why) {
        return "[secret] 復号できませんでした（入力し直しが必要です）: " + why + "\n";
    };
    // Three different messages: an odd hex length, a bad digit, and a refusal by the protection.
    // "abc" gets the length message even though decode_hex_pairs alone reports a bad digit for it,
    // so the loader checks the length first.
    const std::string odd = undecodable("hex の長さが不正");
    const std::string digit = undecodable("invalid digit found in string");
    const std::string refused = undecodable("CryptUnprotectData が失敗");

    // Only text starting with "enc:v1:" is trimmed of blanks, tabs, line ends and U+3000, and only
    // before the prefix and after the hex. Blanks after the prefix fail as digits. The prefix is
    // case-sensitive, and any other text, including a padded "keyring:v1", is kept as a plain key.
    // "enc:v1:" with no hex decodes to an empty blob, which XorProtection refuses. A sealed byte
    // 0xFF opens as U+FFFD.
    const std::vector<KeyCase> cases = {
        {"", "", ""},
        {"keyring:v1", "", keyring},
        {"keyring:v1 ", "keyring:v1 ", ""},
        {"xkeyring:v1", "xkeyring:v1", ""},
        {"enc:v1:abc", "", odd},
        {"enc:v1:zz", "", digit},
        {"enc:v1:+a", "", digit},
        {"enc:v1:あい", "", digit},
        {"enc:v1:0あ", "", digit},
        {"enc:v1:", "", refused},
        {"enc:v1:" + hex_of("garbage"), "", refused},
        {"enc:v1:" + hex_of(blob), "sk-テスト", ""},
        {"enc:v1:" + hex_of(blob, true), "sk-テスト", ""},
        // Blanks and line ends that a hand edit left around a sealed key.
        {" enc:v1:" + hex_of(blob), "sk-テスト", ""},
        {"enc:v1:" + hex_of(blob) + " ", "sk-テスト", ""},
        {"enc:v1:" + hex_of(blob) + "\n", "sk-テスト", ""},
        {"\t enc:v1:" + hex_of(blob) + "\r\n", "sk-テスト", ""},
        {"\u3000enc:v1:" + hex_of(blob) + "\u3000", "sk-テスト", ""},
        {" enc:v1:abc\n", "", odd},
        {"enc:v1:  " + hex_of(blob), "", digit},
        {" sk-123\n", " sk-123\n", ""},
        {" keyring:v1", " keyring:v1", ""},
        {"enc:v1:" + hex_of(*protection.protect("\xff")), "\xEF\xBF\xBD", ""},
        {"ENC:V1:" + hex_of(blob), "ENC:V1:" + hex_of(blob), ""},
        {"Enc:v1:" + hex_of(blob), "Enc:v1:" + hex_of(blob), ""},
        {"a", "a", ""},
        {"enc:v", "enc:v", ""},
        {"enc:v1", "enc:v1", ""},
        {"sk-123", "sk-123", ""},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        // The model member is there to show that a key which cannot be decoded drops only the key,
        // not the rest of the record. Every case expects the load line.
        nlohmann::json file = {{"ai", {{"api_key", c.stored}, {"model", "m"}}}};
        write_settings_file(file.dump());
        const Logged r = load_logged(protection);
        EXPECT_EQ(r.settings.ai.api_key, c.key) << c.stored;
        EXPECT_EQ(r.settings.ai.model, "m") << c.stored << ": the rest of the record is kept";
        EXPECT_EQ(r.err, c.err) << c.stored;
        EXPECT_EQ(r.out, loaded_line()) << c.stored;
    }
}

TEST(DecodeHexPairs, CutsIntoPairsOfEitherCase) {
    EXPECT_EQ(*decode_hex_pairs(""), "");
    // The expected value is built with an explicit length of 4 because it contains a NUL byte,
    // which would otherwise end the string early.
    EXPECT_EQ(*decode_hex_pairs("00ff7Fa0"), std::string("\x00\xff\x7f\xa0", 4));
    // Every bad input, including the odd-length "abc", gets the same reader message.
    for (const char* bad : {"0g", "g0", "abc", " 0", "-1", "0x"}) {
        auto r = decode_hex_pairs(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "invalid digit found in string") << bad;
    }
}

// The key has non-ASCII characters and double quotes, so it exercises JSON escaping both in the
// file and in the event payload.
Settings sample_record() {
    Settings s = default_settings();
    s.dictionary = "Notion Slack";
    s.replacements = {{"ノーション", "Notion", true}};
    s.ai.enabled = true;
    s.ai.api_key = "sk-テスト-\"quoted\"";
    return s;
}

std::string stored_key_in_file() {
    // nlohmann's get throws if ai.api_key is absent or is not a string, so a file without the
    // member fails the test here.
    return nlohmann::json::parse(testing::read_file_bytes(settings_path()))["ai"]["api_key"].get<std::string>();
}

TEST(SaveSettings, SaveThenLoadGivesTheSameRecordWithTheKeyProtected) {
    testing::TempHome home;
    XorProtection protection;
    const Settings record = sample_record();
    ASSERT_TRUE(save_settings(record, protection).ok());
    EXPECT_EQ(record.ai.api_key, "sk-テスト-\"quoted\"") << "the caller's record keeps the plain key";

    const std::string stored = stored_key_in_file();
    // rfind with position 0 is a starts-with test, and 7 is the length of "enc:v1:".
    ASSERT_EQ(stored.rfind("enc:v1:", 0), 0u) << stored;
    const std::string hex = stored.substr(7);
    // Saving writes lowercase hex only. The test further down depends on this to tell a
    // written-back key from a resealed one.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << stored;
    EXPECT_EQ(hex, hex_of(*protection.protect(record.ai.api_key)));

    // The file must be exactly the pretty form of the record with only the key replaced, so a save
    // adds no other members.
    Settings in_file = record;
    in_file.ai.api_key = stored;
    EXPECT_EQ(testing::read_file_bytes(settings_path()), settings_to_pretty_json(in_file));

    const Logged r = load_logged(protection);
    EXPECT_EQ(r.settings, record);
    EXPECT_EQ(r.err, "");
}

// The protection of a run whose keyring did not answer: what the keyring's key sealed
// (here: what XorProtection seals) cannot be opened now.
class KeyringAwayProtection : public XorProtection {
public:
    // protect is inherited, so saves still seal. unprotect always fails, and the flag marks the
    // failure as the keyring being unreachable, which the loads below expect to decide that the
    // sealed text is kept.
    Result<std::string> unprotect(std::string_view) override { return Err("the keyring's key is out of reach"); }
    bool store_out_of_reach() const override { return true; }
};

// A sealed key that only the keyring could open, while the keyring is away, stays as it
// was stored: every save writes that text back until a new key is given or it is let go,
// and once the keyring is back it opens. A key that cannot be opened for any other
// reason is not kept.
TEST(SaveSettings, AKeyTheKeyringCouldNotOpenIsWrittenBackAsItWasRead) {
    XorProtection keyring_back;
    KeyringAwayProtection keyring_away;
    FailingProtection refusing;
    // Uppercase hex: since a save writes lowercase, finding this exact text in the file later
    // proves it was written back and not sealed again.
    const std::string sealed = "enc:v1:" + hex_of(*keyring_back.protect("sk-stored-key"), /*upper=*/true);
    const std::string kept_line =
        "[secret] キーリングがロックされているか応答しないため、保存されたキーを開けません"
        "（キーは消さずに残します。キーリングを使えるようにして起動し直してください）\n";
    struct LoadCase {
        const char* name;
        std::string stored;
        DataProtection* protection;
        std::string unopened;
        std::string err;
    };
    // Only the keyring-away failure keeps the trimmed text in unopened_key. A refusal from a
    // protection that answered, or hex of odd length, drops the key with the undecodable message,
    // even while the keyring is away.
    const std::vector<LoadCase> loads = {
        {"keyring away", sealed, &keyring_away, sealed, kept_line},
        {"keyring away, blanks around it", " " + sealed + "\r\n", &keyring_away, sealed, kept_line},
        {"refused by a keyring that answered", sealed, &refusing, "",
         "[secret] 復号できませんでした（入力し直しが必要です）: CryptUnprotectData が失敗\n"},
        {"damaged, keyring away", "enc:v1:abc", &keyring_away, "",
         "[secret] 復号できませんでした（入力し直しが必要です）: hex の長さが不正\n"},
    };
    for (const LoadCase& c : loads) {
        testing::TempHome home;
        write_settings_file(nlohmann::json{{"ai", {{"api_key", c.stored}}}}.dump());
        const Logged r = load_logged(*c.protection);
        EXPECT_EQ(r.settings.ai.api_key, "") << c.name;
        EXPECT_EQ(r.settings.ai.unopened_key, c.unopened) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }

    struct SaveCase {
        const char* name;
        std::string new_key;
        bool let_go;
        std::string opens_to;  // once the keyring is back
    };
    // let_go clears unopened_key, which is how the record says the old key is given up.
    const std::vector<SaveCase> saves = {
        {"left alone", "", false, "sk-stored-key"},
        {"a new key typed", "sk-new-key", false, "sk-new-key"},
        {"cleared on purpose", "", true, ""},
    };
    for (const SaveCase& c : saves) {
        testing::TempHome home;
        write_settings_file(nlohmann::json{{"ai", {{"api_key", sealed}}}}.dump());
        Settings record = load_logged(keyring_away).settings;
        // Changing a setting makes sure the save writes a new record rather than leaving the old
        // bytes in place.
        record.auto_enter = true;
        record.ai.api_key = c.new_key;
        if (c.let_go) record.ai.unopened_key.clear();
        ASSERT_TRUE(save_settings(record, keyring_away).ok()) << c.name;
        // Only the untouched key is compared byte for byte. A new key is sealed afresh by the
        // inherited protect, which is why keyring_back can open it.
        if (c.new_key.empty() && !c.let_go) {
            EXPECT_EQ(stored_key_in_file(), sealed) << c.name << ": byte for byte";
        }
        // The unopened text must never be written as a member of its own.
        EXPECT_EQ(testing::read_file_bytes(settings_path()).find("unopened"), std::string::npos) << c.name;
        const Logged back = load_logged(keyring_back);
        EXPECT_EQ(back.settings.ai.api_key, c.opens_to) << c.name;
        EXPECT_EQ(back.settings.ai.unopened_key, "") << c.name;
        EXPECT_TRUE(back.settings.auto_enter) << c.name;
        EXPECT_EQ(back.err, "") << c.name;
    }
}

// The refused file is kept under the settings path with ".broken" appended.
std::string kept_copy_path() { return settings_path().string() + ".broken"; }

std::string kept_line() { return "[config] 読めなかった設定ファイルを残しました: " + kept_copy_path() + "\n"; }

// A file edited by hand, read with the keyring answering or away, and saved once (a
// changed setting): a file that the load refused is kept beside it byte for byte before
// the save replaces it, and a sealed key with blanks around it is opened, or kept
// unopened and written back, and opens once the keyring is back.
TEST(SaveSettings, AHandEditedFileLosesNothingAtTheNextSave) {
    XorProtection keyring_back;
    KeyringAwayProtection keyring_away;
    const std::string sealed = "enc:v1:" + hex_of(*keyring_back.protect("sk-stored-key"));
    Settings earlier = sample_record();
    earlier.ai.api_key = sealed;
    const std::string good = settings_to_pretty_json(earlier);
    // Replaces the first occurrence only. If the text is not found the test fails and the
    // unchanged file is used. The patterns assume the pretty form's spacing, with a space after
    // each colon.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string key_member = "\"api_key\": \"" + sealed + "\"";

    struct Row {
        const char* name;
        std::string file;
        bool refused;
    };
    // The first five rows fail to parse and are refused. The last three parse, and only the blanks
    // around the key need trimming; the line feed is the JSON escape \n inside the string.
    const std::vector<Row> rows = {
        {"a wrong type", with(key_member, "\"api_key\": 123"), true},
        {"a second api_key", with(key_member, "\"api_key\": \"\",\n    " + key_member), true},
        {"a stray comma after the rules", with("\"enabled\": true\n    }\n  ]", "\"enabled\": true\n    },\n  ]"), true},
        {"cut short", good.substr(0, good.size() / 2), true},
        {"not UTF-8", with("Notion Slack", "Notion Sl\xe9" "ck"), true},
        {"a blank before the key", with(key_member, "\"api_key\": \" " + sealed + "\""), false},
        {"a blank after the key", with(key_member, "\"api_key\": \"" + sealed + " \""), false},
        {"a line feed after the key", with(key_member, "\"api_key\": \"" + sealed + "\\n\""), false},
    };
    struct Keyring {
        const char* name;
        DataProtection* protection;
    };
    const std::vector<Keyring> keyrings = {{"keyring unlocked", &keyring_back}, {"keyring locked", &keyring_away}};
    // Each of the 8 rows runs with both keyrings, so there are 16 runs, each in a new home.
    for (const Row& row : rows) {
        for (const Keyring& keyring : keyrings) {
            SCOPED_TRACE(std::string(row.name) + ", " + keyring.name);
            testing::TempHome home;
            write_settings_file(row.file);
            const Logged loaded = load_logged(*keyring.protection);
            Settings record = loaded.settings;
            record.auto_enter = true;
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            ASSERT_TRUE(save_settings(record, *keyring.protection).ok());
            const std::string out = ::testing::internal::GetCapturedStdout();
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, "");
            EXPECT_TRUE(nlohmann::json::parse(testing::read_file_bytes(settings_path()))["auto_enter"].get<bool>());

            // For a refused file the defaults were loaded, so the key is empty. The save prints
            // the kept line, copies the file byte for byte (mode 0600 where POSIX modes exist) and
            // reports the copy's path.
            if (row.refused) {
                EXPECT_EQ(record.ai.api_key, "") << "the defaults stood in";
                EXPECT_EQ(out, kept_line());
                ASSERT_TRUE(fs::exists(kept_copy_path()));
                EXPECT_EQ(testing::read_file_bytes(kept_copy_path()), row.file) << "byte for byte";
                if (testing::kPosixFileModes) {
                    EXPECT_EQ(testing::mode_bits(kept_copy_path()), 0600u);
                }
                EXPECT_EQ(kept_refused_settings_file(), fs::path(kept_copy_path()));
                // The key checks below do not apply once the defaults replaced the file.
                continue;
            }
            EXPECT_EQ(out, "");
            EXPECT_FALSE(fs::exists(kept_copy_path()));
            EXPECT_EQ(kept_refused_settings_file(), fs::path());
            // With the keyring away, the trimmed text is kept unopened and written back without
            // its blanks. With the keyring there, it opens at load.
            if (keyring.protection == &keyring_away) {
                EXPECT_EQ(loaded.settings.ai.unopened_key, sealed);
                EXPECT_EQ(stored_key_in_file(), sealed) << "written back without the blanks";
            } else {
                EXPECT_EQ(loaded.settings.ai.api_key, "sk-stored-key");
                EXPECT_EQ(loaded.err, "");
            }
            const Logged back = load_logged(keyring_back);
            EXPECT_EQ(back.settings.ai.api_key, "sk-stored-key");
            EXPECT_EQ(back.err, "");
        }
    }
}

// The copy is made once a run, by the first save, and a later refused file replaces an
// older copy. A file that is missing, holds nothing but blanks, or was read whole is not
// kept. A copy that cannot be written stops the save, and the refused file stays.
TEST(SaveSettings, ARefusedFileIsKeptOnceBeforeTheFirstSave) {
    XorProtection protection;
    auto save = [&](const Settings& record) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Status st = save_settings(record, protection);
        // settings here is just the record passed in; only the two captured streams matter to the
        // callers.
        Logged r{record, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
        EXPECT_TRUE(st.ok()) << st.error();
        return r;
    };
    {
        // A load alone copies nothing and leaves an older copy alone. The first save overwrites
        // that older copy with the refused bytes, and the second save copies nothing more.
        SCOPED_TRACE("kept once, an older copy replaced");
        testing::TempHome home;
        write_settings_file("{\"hotkey\":");
        testing::write_file_bytes(kept_copy_path(), "an older copy");
        (void)load_logged(protection);
        EXPECT_EQ(kept_refused_settings_file(), fs::path()) << "nothing is kept before a save";
        EXPECT_EQ(testing::read_file_bytes(kept_copy_path()), "an older copy");
        EXPECT_EQ(save(sample_record()).out, kept_line());
        EXPECT_EQ(testing::read_file_bytes(kept_copy_path()), "{\"hotkey\":");
        EXPECT_EQ(save(default_settings()).out, "") << "the second save";
        EXPECT_EQ(testing::read_file_bytes(kept_copy_path()), "{\"hotkey\":");
        EXPECT_EQ(testing::read_file_bytes(settings_path()), settings_to_pretty_json(default_settings()));
        EXPECT_EQ(other_entries(), std::set<std::string>{"settings.json.broken"});
        // The page form names the kept copy, but the file form never carries that member.
        const auto page = nlohmann::json::parse(settings_for_page(default_settings()));
        EXPECT_EQ(page["settings_file_kept"], kept_copy_path());
        EXPECT_EQ(settings_to_pretty_json(default_settings()).find("settings_file_kept"), std::string::npos);
    }
    {
        SCOPED_TRACE("mended by hand before the save");
        testing::TempHome home;
        // The copy holds what is on disk at save time. The file refused at load was mended in
        // between, so the mended bytes are kept.
        write_settings_file("{\"hotkey\":\"F5\",}");
        (void)load_logged(protection);
        write_settings_file("{\"hotkey\":\"F5\"}");
        EXPECT_EQ(save(default_settings()).out, kept_line());
        EXPECT_EQ(testing::read_file_bytes(kept_copy_path()), "{\"hotkey\":\"F5\"}");
    }
    struct Row {
        const char* name;
        std::optional<std::string> at_load;
        std::optional<std::string> at_save;  // nothing: no file
    };
    // Empty and blank-only files are refused at load yet are not copied. A file refused at load
    // but removed before the save leaves nothing to copy.
    const std::vector<Row> not_kept = {
        {"no file", std::nullopt, std::nullopt},
        {"read whole", "{\"hotkey\":\"F5\"}", "{\"hotkey\":\"F5\"}"},
        {"empty", "", ""},
        {"blanks only", " \r\n\t", " \r\n\t"},
        {"removed before the save", "{", std::nullopt},
    };
    for (const Row& row : not_kept) {
        SCOPED_TRACE(row.name);
        testing::TempHome home;
        if (row.at_load) write_settings_file(*row.at_load);
        (void)load_logged(protection);
        if (row.at_save) write_settings_file(*row.at_save);
        else fs::remove(settings_path());
        EXPECT_EQ(save(default_settings()).out, "");
        EXPECT_FALSE(fs::exists(kept_copy_path()));
        EXPECT_EQ(kept_refused_settings_file(), fs::path());
        // When nothing was kept, the page form is just the compact form.
        EXPECT_EQ(settings_for_page(default_settings()), settings_to_compact_json(default_settings()));
    }
    {
        SCOPED_TRACE("the copy cannot be written");
        testing::TempHome home;
        write_settings_file("{\"hotkey\":");
        // A directory at the copy's path makes writing the copy fail.
        fs::create_directories(kept_copy_path());
        (void)load_logged(protection);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Status st = save_settings(sample_record(), protection);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(st.ok());
        const std::string why = testing::folder_in_the_way_error();
        // The save fails with the OS text behind a fixed prefix, the reason also goes to standard
        // error, and the settings file keeps the refused bytes.
        EXPECT_EQ(st.error(), "設定の保存に失敗: " + why);
        EXPECT_EQ(err, "[config] 読めなかった設定ファイルを残せないため保存しません: " + kept_copy_path() + ": " + why + "\n");
        EXPECT_EQ(out, "");
        EXPECT_EQ(testing::read_file_bytes(settings_path()), "{\"hotkey\":") << "the refused file stays";
        // A failed copy does not use up the one copy of the run: once the directory is gone, the
        // next save makes it.
        fs::remove(kept_copy_path());
        EXPECT_EQ(save(sample_record()).out, kept_line()) << "the next save keeps it";
        EXPECT_EQ(testing::read_file_bytes(kept_copy_path()), "{\"hotkey\":");
    }
}

TEST(SaveSettings, EmptyKeyIsStoredEmptyWithoutAskingTheProtection) {
    testing::TempHome home;
    FailingProtection protection;
    Settings record = sample_record();
    record.ai.api_key.clear();
    // FailingProtection fails any protect call, so success shows that an empty key is stored
    // without being sealed.
    ASSERT_TRUE(save_settings(record, protection).ok());
    EXPECT_EQ(stored_key_in_file(), "");
}

TEST(SaveSettings, KeyThatCannotBeProtectedLeavesTheFileUntouched) {
    testing::TempHome home;
    write_settings_file("previous content");
    FailingProtection protection;
    Status st = save_settings(sample_record(), protection);
    ASSERT_FALSE(st.ok());
    // The error is a fixed message, not the protection's own text. The old file is unchanged and
    // no temporary file is left.
    EXPECT_EQ(st.error(), "CryptProtectData が失敗");
    EXPECT_EQ(testing::read_file_bytes(settings_path()), "previous content");
    EXPECT_TRUE(other_entries().empty());
}

TEST(SaveSettings, FirstSaveCreatesTheDataDirectoryAndEveryMissingAncestor) {
    testing::TempHome home;
    // HOME points at a path that does not exist, so the save has to create a, b and .koru.
    home.home_variable().set(home.path() / "a" / "b");
    XorProtection protection;
    ASSERT_TRUE(save_settings(default_settings(), protection).ok());
    EXPECT_TRUE(fs::is_regular_file(home.path() / "a" / "b" / ".koru" / "settings.json"));
    ASSERT_TRUE(fs::is_directory(home.path() / "a" / "b" / ".koru"));
    if (testing::kPosixFileModes) {
        EXPECT_EQ(testing::mode_bits(home.path() / "a" / "b" / ".koru"), 0700u) << "the data directory is the user's alone";
    }
}

TEST(SaveSettings, FileInTheWayOfTheDataDirectory) {
    testing::TempHome home;
    // A regular file at the data directory's path fails the save with ENOTDIR and is left
    // untouched.
    testing::write_file_bytes(home.data_dir(), "not a folder");
    XorProtection protection;
    Status st = save_settings(default_settings(), protection);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "設定ディレクトリ作成失敗: " + os_error_text(ENOTDIR));
    EXPECT_EQ(testing::read_file_bytes(home.data_dir()), "not a folder");
}

TEST(SaveSettings, ReplacesTheFileWholeInsteadOfWritingIntoIt) {
    testing::TempHome home;
    XorProtection protection;
    Settings big = sample_record();
    // The large first record also makes the old file much longer than the new one.
    big.dictionary = std::string(10000, 'x');
    ASSERT_TRUE(save_settings(big, protection).ok());
    const std::string old_bytes = testing::read_file_bytes(settings_path());
    // A second name for the old file: writing into that file would show through it.
    fs::create_hard_link(settings_path(), settings_path().parent_path() / "old-link");

    const Settings small = default_settings();
    ASSERT_TRUE(save_settings(small, protection).ok());
    // The link still shows the old bytes, so the save wrote a new file and renamed it over the old
    // one.
    EXPECT_EQ(testing::read_file_bytes(settings_path().parent_path() / "old-link"), old_bytes);
    EXPECT_EQ(testing::read_file_bytes(settings_path()), settings_to_pretty_json(small));
    EXPECT_EQ(other_entries(), std::set<std::string>{"old-link"}) << "no temporary file is left behind";
}

TEST(SaveSettings, FailedReplacementKeepsWhatIsThereAndLeavesNoTemporaryFile) {
    testing::TempHome home;
    // A folder in the way of the final rename: the temporary file is written, then the
    // rename fails.
    fs::create_directories(settings_path());
    // The file inside the directory shows that the failed rename disturbs nothing that was already
    // there.
    testing::write_file_bytes(settings_path() / "keep", "kept");
    XorProtection protection;
    Status st = save_settings(sample_record(), protection);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "設定の保存に失敗: " + testing::folder_in_the_way_error());
    EXPECT_EQ(testing::read_file_bytes(settings_path() / "keep"), "kept");
    EXPECT_TRUE(other_entries().empty());
}

TEST(SaveSettings, OverlappingSavesAlwaysLeaveOneWholeRecord) {
    testing::TempHome home;
    XorProtection protection;
    std::vector<Settings> records;
    for (int t = 0; t < 4; ++t) {
        Settings s = sample_record();
        // The four records have dictionaries of 2000, 4000, 6000 and 8000 bytes of 'a', 'b', 'c'
        // and 'd', so a mix of two writes could not match any single record.
        s.dictionary = std::string(static_cast<std::size_t>(2000 * (t + 1)), static_cast<char>('a' + t));
        records.push_back(s);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_settings(records[static_cast<std::size_t>(t)], protection).ok());
        });
    for (auto& th : threads) th.join();
    const Logged r = load_logged(protection);
    EXPECT_EQ(r.err, "");
    // The final file must equal one of the four records whole.
    EXPECT_NE(std::find(records.begin(), records.end(), r.settings), records.end());
    EXPECT_TRUE(other_entries().empty());
}

// These two make their process ids with fork and getppid; the Windows counterpart of
// the check of the writer's process lives in tests/platform/windows/files_test.cpp.
#ifndef _WIN32
TEST(LoadSettings, TemporaryFilesOfKilledSavesGoAtLoad) {
    testing::TempHome home;
    XorProtection protection;
    const Settings record = sample_record();
    ASSERT_TRUE(save_settings(record, protection).ok());
    const std::string sealed = testing::read_file_bytes(settings_path());
    // What a save killed after writing its temporary file leaves: the sealed key with it.
    const fs::path dir = settings_path().parent_path();
    // The name pattern is ".settings.json.tmp-" followed by a process id and a counter. This one
    // belongs to a process that has ended, so the load removes it.
    const std::string left = ".settings.json.tmp-" + testing::ended_process_id() + "-0";
    testing::write_file_bytes(dir / left, sealed);
    // Another running process's save may be writing this one right now; not ours at all.
    const std::string running = ".settings.json.tmp-" + std::to_string(::getppid()) + "-4";
    testing::write_file_bytes(dir / running, sealed);
    testing::write_file_bytes(dir / "notes.tmp", "mine");

    const Logged r = load_logged(protection);
    EXPECT_EQ(r.settings, record);
    // The removal count comes before the load line, and only one file is counted.
    EXPECT_EQ(r.out, "[config] 前回の保存の一時ファイルを削除しました: 1件\n" + loaded_line());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(other_entries(), (std::set<std::string>{running, "notes.tmp"}));
}
#endif

TEST(LoadSettings, NeverRemovesTheTemporaryFileOfASaveRunningMeanwhile) {
    testing::TempHome home;
    XorProtection protection;
    std::atomic<bool> done{false};
    // failed is a plain int because it is only read after join, which orders it after the thread's
    // writes.
    int failed = 0;
    std::thread saver([&] {
        for (int i = 0; i < 200; ++i)
            if (!save_settings(sample_record(), protection).ok()) ++failed;
        done = true;
    });
    while (!done) (void)load_logged(protection);
    saver.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(other_entries().empty());
}

struct DirCase {
    const char* name;
    std::optional<std::string> profile;
    std::optional<std::string> home;
    std::string expected;
};

TEST(DataDir, FollowsUserProfileThenHomeThenTheCurrentDirectory) {
    // The profile comes first unless it is not UTF-8. An empty variable counts as set and gives
    // the relative ".koru", while unset or unusable variables give "./.koru". A trailing separator
    // adds no extra level.
    const std::vector<DirCase> cases = {
        {"profile", "/p/user", "/h", "/p/user/.koru"},
        {"empty profile counts as set", "", "/h", ".koru"},
        {"profile not UTF-8", "/p/\xff", "/h", "/h/.koru"},
        {"home only, trailing separator", std::nullopt, "/h/", "/h/.koru"},
        {"empty home counts as set", std::nullopt, "", ".koru"},
        {"neither usable", "\xfe", "\xff", "./.koru"},
        {"neither set", std::nullopt, std::nullopt, "./.koru"},
    };
    for (const auto& c : cases) {
        const bool sets_empty = (c.profile && c.profile->empty()) || (c.home && c.home->empty());
        // Rows that need an empty variable are skipped where the platform cannot hold one.
        if (sets_empty && !testing::kEmptyVariablesExist) continue;
        testing::TempHome home;  // restores the environment afterwards
        home.profile_variable().set(c.profile);
        home.home_variable().set(c.home);
        EXPECT_EQ(data_dir(), fs::path(c.expected)) << c.name;
        EXPECT_EQ(settings_path(), fs::path(c.expected) / "settings.json") << c.name;
    }
}

TEST(EmitSettingsChanged, SendsTheCompactRecordWithThePlainKey) {
    testing::RecordingAppHandle app;
    const Settings record = sample_record();
    EXPECT_TRUE(emit_settings_changed(app, record).ok());
    // The payload is the compact form with the plain key, its quotes escaped.
    ASSERT_EQ(app.payloads("settings-changed"), std::vector<std::string>{settings_to_compact_json(record)});
    EXPECT_NE(app.events()[0].payload.find("\"api_key\":\"sk-テスト-\\\"quoted\\\"\""), std::string::npos);

    // A failing emit shows up in the returned status.
    app.set_fail_emits(true);
    EXPECT_FALSE(emit_settings_changed(app, record).ok());
}

// The page learns that a key is kept unopened, never its stored text; the file's form
// has no such member.
TEST(SettingsJson, ThePagesFormSaysAKeyIsKeptUnopened) {
    Settings record = default_settings();
    record.ai.unopened_key = "enc:v1:00ff";
    const auto page = nlohmann::json::parse(settings_to_compact_json(record));
    // The page form blanks api_key, sets the flag, and never includes the stored hex. The file
    // form has neither.
    EXPECT_EQ(page["ai"]["api_key"], "");
    EXPECT_EQ(page["ai"]["api_key_unopened"], true);
    EXPECT_EQ(settings_to_compact_json(record).find("00ff"), std::string::npos);
    EXPECT_EQ(settings_to_pretty_json(record).find("unopened"), std::string::npos);
    EXPECT_EQ(settings_to_pretty_json(record).find("00ff"), std::string::npos);
    record.ai.unopened_key.clear();
    // When no key is kept unopened, the flag is absent rather than false.
    EXPECT_FALSE(nlohmann::json::parse(settings_to_compact_json(record))["ai"].contains("api_key_unopened"));
}

}  // namespace
}  // namespace koru
