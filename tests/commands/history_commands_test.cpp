// The history commands on a real SQLite file under a private HOME: delete and clear,
// and the CSV export (byte for byte against a fixture, the safe stamp, the row order
// and cap, the failures that leave nothing behind).
#include "commands/history_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/data_dir.h"
#include "history/history_fixture.h"
#include "commands/command_call.h"
#include "report/safe_stamp.h"
#include "support/platform_differences.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::err;
using testing::ok;

// Builds on testing::OpenHistory, whose SetUp opens the history database and may skip the test;
// each test then gets a fresh app state made from the default settings and a recording app handle
// that keeps every emitted event.
class HistoryCommands : public testing::OpenHistory {
protected:
    void SetUp() override {
        OpenHistory::SetUp();
        // When the base setup has skipped, nothing more is built and the test body does not run.
        if (IsSkipped()) return;
        context_.state = make_app_state(default_settings());
        // The context only points at app_, so app_ must live as long as context_ does; app_ is
        // declared first and so is destroyed last.
        context_.app = &app_;
    }

    // Sends a named command with its JSON argument text through the same entry point the page
    // uses, and answers the ok or err text.
    testing::Answer run(const std::string& name, const std::string& args) { return call(context_, app_, name, args); }

    // Exports and answers the written file's bytes; fails the test when the export fails.
    std::string export_bytes(const std::string& query, const std::string& stamp, std::string* path = nullptr) {
        // Calls the export body directly, with no JSON in between; it answers the written path or
        // an error text.
        auto written = history_export_csv_body(query, stamp);
        EXPECT_TRUE(written.ok()) << written.error();
        // On failure the empty result also fails the caller's comparison, and no unset path is
        // ever read.
        if (!written) return {};
        if (path) *path = *written;
        return testing::read_file_bytes(*written);
    }

    testing::RecordingAppHandle app_;
    CommandContext context_;
};

// Every export begins with the UTF-8 byte order mark and then the header line, so an export
// without rows is exactly these bytes.
constexpr const char* kHeader = "\xEF\xBB\xBF" "datetime,app,text\n";

TEST_F(HistoryCommands, ExportMatchesTheFixtureByteForByte) {
    // Inserted out of time order: the file follows the ids, oldest first.
    testing::exec_raw(R"(INSERT INTO history (id, text, app, created_at) VALUES
        (1, 'hello', 'gedit', '2025-01-02 03:04:05'),
        (2, 'say "hi", then "bye"', '', '2025-01-02 03:04:06'),
        (3, 'line one' || char(10) || 'line two', 'app,with,commas', '2025-01-02 03:04:07'),
        (4, '日本語のテキスト、句読点。', 'ターミナル', '2025-01-03 00:00:00'))");
    // The stamp "20250103-000000" names the file koru-history-20250103-000000.csv under the
    // exports folder, and the answer is that path as a JSON string.
    const auto answer = run("history_export_csv", R"({"query":"","stamp":"20250103-000000"})");
    const fs::path expected_path = data_dir() / "exports" / "koru-history-20250103-000000.csv";
    // The expected path goes through the JSON dump too, so any backslashes in it are escaped the
    // same way the command escapes them.
    ASSERT_EQ(answer, ok(nlohmann::json(expected_path.string()).dump()));
    EXPECT_EQ(testing::read_file_bytes(expected_path),
              testing::read_file_bytes(fs::path(KORU_SOURCE_DIR) / "tests/commands/fixtures/history_export.csv"));
}

TEST_F(HistoryCommands, ExportOfNothingIsTheHeaderAlone) {
    // Stamps "1" and "2" write two separate files, so the second result cannot be left over from
    // the first.
    EXPECT_EQ(export_bytes("", "1"), kHeader);
    insert("something", "app");
    EXPECT_EQ(export_bytes("no such words", "2"), kHeader);
}

TEST_F(HistoryCommands, ExportHoldsTheMatchingRowsOnly) {
    insert("買い物リスト", "notes");
    insert("meeting notes", "mail");
    insert("other", "term");
    // "NOTES" in capitals still matches the app "notes" of the first row and the text of the
    // second, so matching ignores case and looks at the app column as well as the text.
    const std::string csv = export_bytes("NOTES", "q");
    EXPECT_EQ(csv.find("other"), std::string::npos);
    EXPECT_LT(csv.find("買い物リスト"), csv.find("meeting notes")) << "oldest first";
}

TEST_F(HistoryCommands, ExportHoldsTheThousandNewestRowsOldestFirst) {
    // All 1500 rows share one timestamp, so only the ids can decide which rows are kept and in
    // what order.
    testing::exec_raw(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
        INSERT INTO history (id, text, app, created_at) SELECT i, 'row ' || i, '', '2025-01-01 00:00:00' FROM n)");
    // A query of only spaces filters nothing; the cap alone decides what is written.
    const std::string csv = export_bytes("  ", "big");
    std::size_t lines = 0;
    for (char c : csv) lines += c == '\n';
    // 1001 newlines are the header plus 1000 rows, which are ids 501 to 1500.
    EXPECT_EQ(lines, 1001u);
    // Row 500 is the newest row left out; the quotes match only that exact field.
    EXPECT_EQ(csv.find("\"row 500\""), std::string::npos);
    const std::string rows = csv.substr(std::string(kHeader).size());
    // Every field is quoted, an empty app included, and the first row is id 501, the oldest one
    // kept.
    EXPECT_TRUE(rows.starts_with("\"2025-01-01 00:00:00\",\"\",\"row 501\"\n")) << rows.substr(0, 80);
    EXPECT_TRUE(rows.ends_with("\"2025-01-01 00:00:00\",\"\",\"row 1500\"\n"));
}

TEST_F(HistoryCommands, ExportsAreForTheUserAlone) {
    insert("私だけの文", "");
    std::string path;
    export_bytes("", "private", &path);
    ASSERT_FALSE(path.empty());
    // The skip comes after the export, so the export itself is still checked on every platform.
    if (!testing::kPosixFileModes) GTEST_SKIP() << "Windows keeps no POSIX file modes";
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(testing::mode_bits(path), 0600u);
    ASSERT_TRUE(fs::is_directory(fs::path(path).parent_path())) << path;
    EXPECT_EQ(testing::mode_bits(fs::path(path).parent_path()), 0700u);
}

TEST_F(HistoryCommands, SecondExportWithTheSameStampOverwrites) {
    insert("first", "");
    std::string path1, path2;
    export_bytes("", "same", &path1);
    run("history_clear", "{}");
    // The same stamp names the same file; after the clear it holds only the header, so the first
    // file is replaced rather than appended to.
    const std::string csv = export_bytes("", "same", &path2);
    EXPECT_EQ(path1, path2);
    EXPECT_EQ(csv, kHeader);
}

// safe_stamp drops every character outside letters, digits, underscore and hyphen, keeps at most
// 32 characters, and answers its second argument when nothing is left; for example, 40 digits keep
// their first 32.
TEST(SafeStamp, KeepsOnlyLettersDigitsUnderscoreAndHyphen) {
    struct Case {
        const char* stamp;
        const char* kept;
    } cases[] = {
        {"20250102-030405", "20250102-030405"},
        {"2025/01/02 03:04:05", "20250102030405"},
        {"2025-01-02T03:04:05.000Z", "2025-01-02T030405000Z"},
        {"../../etc/passwd", "etcpasswd"},
        {"a_b-C", "a_b-C"},
        {"", "export"},
        {"日本語", "export"},
        {"...", "export"},
        {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
        {"日本0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_stamp(c.stamp, "export"), c.kept) << c.stamp;
    EXPECT_EQ(safe_stamp("", "report"), "report");
}

TEST_F(HistoryCommands, StampBecomesTheFileName) {
    std::string path;
    export_bytes("", "", &path);
    // An empty stamp falls back to "export", which gives koru-history-export.csv.
    EXPECT_EQ(fs::path(path).filename(), "koru-history-export.csv");
    export_bytes("", "../../x", &path);
    // "../../x" loses its dots and slashes, so the file stays inside the exports folder as
    // koru-history-x.csv.
    EXPECT_EQ(fs::path(path), data_dir() / "exports" / "koru-history-x.csv");
}

TEST_F(HistoryCommands, ExportFailuresAnswerTheirTexts) {
    // A file where the export folder should be.
    testing::write_file_bytes(data_dir() / "exports", "not a folder");
    // The folder cannot be made over a regular file, and the error text carries the OS message and
    // error number.
    EXPECT_EQ(run("history_export_csv", R"({"query":"","stamp":"1"})"),
              err("書き出し先の作成に失敗: Not a directory (os error 20)"));
    fs::remove(data_dir() / "exports");

    // A folder where the file should be.
    fs::create_directories(data_dir() / "exports" / "koru-history-2.csv");
    EXPECT_EQ(run("history_export_csv", R"({"query":"","stamp":"2"})"),
              err("CSVの書き出しに失敗: " + testing::folder_in_the_way_error()));
    // The folder in the way is the only entry left, so the failed write removed its temporary
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "exports"), fs::directory_iterator()), 1)
        << "no temporary file left behind";
}

TEST_F(HistoryCommands, DeleteAndClear) {
    insert("one", "");
    insert("two", "");
    const auto ids = testing::ids_of(query(""));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(run("history_delete", "{\"id\":" + std::to_string(ids[0]) + "}"), ok("null"));
    EXPECT_EQ(testing::ids_of(query("")), std::vector<std::int64_t>{ids[1]});
    // Deleting an id that matches no row still answers null.
    EXPECT_EQ(run("history_delete", R"({"id":987654})"), ok("null")) << "an unknown id is no error";
    EXPECT_EQ(run("history_clear", "{}"), ok("null"));
    EXPECT_TRUE(query("").empty());
    insert("three", "");
    // The single row left after the clear has an id greater than the deleted one, so ids are not
    // reused.
    EXPECT_GT(query("")[0].id, ids[0]) << "ids are never given twice";
    // Neither delete nor clear emits any event.
    EXPECT_TRUE(app_.events().empty()) << "the history view updates its own list";
}

TEST_F(HistoryCommands, ListAnswersRowsNewestFirst) {
    testing::exec_raw(R"(INSERT INTO history (id, text, app, created_at) VALUES
        (1, 'a', 'x', '2025-01-01 00:00:00'), (2, 'b', '', '2025-01-01 00:00:01'))");
    EXPECT_EQ(run("history_list", R"({"query":"","limit":5000})"),
              ok(R"([{"id":2,"text":"b","app":"","created_at":"2025-01-01 00:00:01"},)"
                 R"({"id":1,"text":"a","app":"x","created_at":"2025-01-01 00:00:00"}])"));
    // A limit of 0 still answers one row, the newest one.
    EXPECT_EQ(run("history_list", R"({"query":"","limit":0})"),
              ok(R"([{"id":2,"text":"b","app":"","created_at":"2025-01-01 00:00:01"}])"));
}

}  // namespace
}  // namespace koru
