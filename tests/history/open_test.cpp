/*
 * Tests open_history_db under a temporary HOME, and how every history operation behaves when the
 * opening failed or never happened. The store sits in the process-wide HISTORY_DB slot: the first
 * successful opening fills it, and a later opening leaves it untouched. open_capturing runs the
 * opening while capturing stdout and stderr, so tests compare the exact log lines.
 * expect_every_use_fails_with then checks that insert, delete, clear, list and search all return
 * one shared error text. Failure cases form a parameter table whose arrange step spoils HOME, the
 * data directory or the database file beforehand.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "history/history_db.h"
#include "history/history_store.h"
#include "history_fixture.h"
#include "support/env_vars.h"
#include "support/own_process.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"
#include "util/os_error.h"
#include "util/path_text.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::column_raw;
using testing::ids_of;

// What one opening printed, split by stream.
struct OpenOutput {
    std::string out, err;
};

// The opening's outcome is not returned here. Callers read it from HISTORY_DB and from the
// captured lines.
OpenOutput open_capturing() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    open_history_db();
    OpenOutput o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

// A failed opening writes exactly one stderr line: this prefix, the reason, then a line feed.
const std::string kFailurePrefix = "[history] 初期化失敗（履歴は無効）: ";

// Every operation answers `expected` and none of them touches a database.
void expect_every_use_fails_with(const std::string& expected) {
    Status inserted = insert_history("text", "app");
    // The id is arbitrary; with no usable store, no id is ever looked up.
    Status deleted = delete_history(1);
    Status cleared = clear_history();
    auto listed = query_history("", 10);
    auto searched = query_history("text", 10);
    EXPECT_EQ(inserted.error(), expected);
    EXPECT_EQ(deleted.error(), expected);
    EXPECT_EQ(cleared.error(), expected);
    // List and search must be errors before their error text is read.
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), expected);
    ASSERT_FALSE(searched.ok());
    EXPECT_EQ(searched.error(), expected);
}

TEST(HistoryOpen, CreatesTheDataDirectoryWithItsAncestorsAndTheDatabase) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    TempHome home;
    // Two folders below an existing one. The opening must create "not", "yet" and ".koru" before
    // it can create the file.
    const fs::path nested_home = home.path() / "not" / "yet";
    koru::testing::ScopedEnvVar nested("HOME", nested_home);
    const fs::path db_path = nested_home / ".koru" / "history.db";

    const OpenOutput o = open_capturing();

    // A successful opening prints only the database path, on stdout.
    EXPECT_EQ(o.out, "[history] DB: " + db_path.string() + "\n");
    EXPECT_EQ(o.err, "");
    ASSERT_NE(HISTORY_DB.get(), nullptr);
    EXPECT_TRUE(fs::is_regular_file(db_path));

    // WAL journal mode is why a "-wal" file appears beside the database after the first write.
    EXPECT_EQ(column_raw("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // Each column renders as name, declared type, not-null flag, default ('-' when none) and
    // primary-key position. So only app has a default (empty text), and id is the sole key.
    EXPECT_EQ(column_raw("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' || pk"
                         " FROM pragma_table_info('history') ORDER BY cid"),
              (std::vector<std::string>{"id INTEGER 0 - 1", "text TEXT 1 - 0", "app TEXT 1 '' 0",
                                        "created_at TEXT 1 - 0"}));
    // AUTOINCREMENT is what keeps ids from being given twice.
    EXPECT_EQ(column_raw("SELECT name FROM sqlite_master WHERE name = 'sqlite_sequence'"),
              std::vector<std::string>{"sqlite_sequence"});
    // WHERE key keeps only key columns; "desc" 1 means the created_at index is descending.
    EXPECT_EQ(column_raw("SELECT name || ' ' || \"desc\" FROM pragma_index_xinfo('idx_history_created_at') WHERE key"),
              std::vector<std::string>{"created_at 1"});

    Status inserted = insert_history("最初の文", "Code");
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    auto rows = query_history("", 10);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].text, "最初の文");
    EXPECT_EQ((*rows)[0].app, "Code");
    EXPECT_TRUE(fs::exists(db_path.string() + "-wal"));

    // Dictated text is for the user alone: the folder and all three files of SQLite.
    if (!testing::kPosixFileModes) return;
    auto mode_of = [](const fs::path& p) {
        EXPECT_TRUE(fs::exists(p)) << p;
        return testing::mode_bits(p);
    };
    // The data folder is owner-only (0700), and the database with its -wal and -shm files is owner
    // read-write (0600).
    EXPECT_EQ(mode_of(db_path.parent_path()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = db_path;
        // += appends to the file name itself, so "" checks the database file and the others its
        // two companions.
        file += suffix;
        EXPECT_EQ(mode_of(file), 0600u) << suffix;
    }
}

TEST(HistoryOpen, ASecondOpeningKeepsTheFirstConnection) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    TempHome home;
    const fs::path db_path = home.data_dir() / "history.db";
    const OpenOutput first = open_capturing();
    HistoryDb* const installed = HISTORY_DB.get();
    ASSERT_NE(installed, nullptr) << first.err;
    ASSERT_TRUE(insert_history("before", "").ok());

    const OpenOutput second = open_capturing();

    // The second connection was opened and its schema run before the slot refused it.
    EXPECT_EQ(second.out, "[history] DB: " + db_path.string() + "\n");
    // The second connection got far enough to log its path and then failed at the slot. So stdout
    // and stderr both have a line.
    EXPECT_EQ(second.err, kFailurePrefix + "履歴DBは既に初期化済み\n");
    // The slot keeps the first connection, and its id sequence continues: "after" gets id 2 and
    // lists before "before".
    EXPECT_EQ(HISTORY_DB.get(), installed);
    ASSERT_TRUE(insert_history("after", "").ok());
    auto rows = query_history("", 10);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(ids_of(*rows), (std::vector<std::int64_t>{2, 1}));
}

TEST(HistoryOpen, WhileNeverOpenedEveryUseAnswersNotInitialised) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    TempHome home;
    // Never opened, every use reports not-initialised.
    expect_every_use_fails_with("履歴DBが未初期化");
}

// arrange prepares HOME before the opening. reason gives the text expected after kFailurePrefix,
// evaluated when the test runs. expect_kept checks the user's data afterwards and by default
// checks nothing.
struct FailedOpenCase {
    const char* name;
    std::function<void(TempHome&)> arrange;
    std::function<std::string()> reason;
    // What the user had must still be there after the failed opening.
    std::function<void(const TempHome&)> expect_kept = [](const TempHome&) {};
};

// Lets gtest print a case by its name.
void PrintTo(const FailedOpenCase& c, std::ostream* os) { *os << c.name; }

class HistoryOpenFailure : public ::testing::TestWithParam<FailedOpenCase> {};

TEST_P(HistoryOpenFailure, LogsTheReasonLeavesTheHistoryOffAndTheFileAlone) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    TempHome home;
    GetParam().arrange(home);
    const OpenOutput o = open_capturing();

    // A failed opening prints nothing on stdout and leaves the slot empty. Later uses report
    // not-initialised, not the opening's reason.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kFailurePrefix + GetParam().reason() + "\n");
    EXPECT_EQ(HISTORY_DB.get(), nullptr);
    expect_every_use_fails_with("履歴DBが未初期化");
    GetParam().expect_kept(home);
}

// Builds a file with a foreign schema through plain SQLite, bypassing the product's opening.
void make_table(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_utf8(path).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Opens read-only, so the check itself cannot alter the file. Answers "(none)" when the open or
// prepare fails or there is no row.
std::string first_text(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    std::string text = "(none)";
    if (sqlite3_open_v2(path_utf8(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return text;
}

// The first bytes are not SQLite's header, so SQLite refuses the file as a database.
const std::string kNotADatabase = std::string(4096, 'x') + "these are not SQLite pages";

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryOpenFailure,
    ::testing::Values(
        FailedOpenCase{"DataDirectoryIsAFile",
                       [](const TempHome& h) { testing::write_file_bytes(h.data_dir(), "not a folder"); },
                       [] { return "履歴ディレクトリ作成失敗: " + os_error_text(ENOTDIR); }},
        FailedOpenCase{"HomeIsAFile",
                       [](TempHome& h) {
                           testing::write_file_bytes(h.path() / "home-file", "x");
                           // HOME now names a regular file, so no directory can be made beneath
                           // it.
                           h.home_variable().set(h.path() / "home-file");
                       },
                       [] { return "履歴ディレクトリ作成失敗: " + os_error_text(ENOTDIR); }},
        FailedOpenCase{"DatabasePathIsAFolder",
                       [](const TempHome& h) { fs::create_directories(h.data_dir() / "history.db"); },
                       [] { return std::string("履歴DBを開けません: unable to open database file"); }},
        FailedOpenCase{"DatabaseFileIsNotADatabase",
                       [](const TempHome& h) {
                           fs::create_directories(h.data_dir());
                           // The file opens but fails at the table step. expect_kept then compares
                           // every byte to show nothing was rewritten.
                           testing::write_file_bytes(h.data_dir() / "history.db", kNotADatabase);
                       },
                       [] { return std::string("履歴テーブル作成失敗: file is not a database"); },
                       [](const TempHome& h) {
                           EXPECT_TRUE(testing::read_file_bytes(h.data_dir() / "history.db") == kNotADatabase)
                               << "the file was changed";
                       }},
        FailedOpenCase{"HistoryTableWithoutTimeColumn",
                       [](const TempHome& h) {
                           fs::create_directories(h.data_dir());
                           // An existing history table lacking created_at makes the table step
                           // fail, and its row "kept" must survive.
                           make_table(h.data_dir() / "history.db",
                                      "CREATE TABLE history (id INTEGER PRIMARY KEY, text TEXT);"
                                      "INSERT INTO history (text) VALUES ('kept');");
                       },
                       [] { return std::string("履歴テーブル作成失敗: no such column: created_at"); },
                       [](const TempHome& h) {
                           EXPECT_EQ(first_text(h.data_dir() / "history.db", "SELECT text FROM history"), "kept");
                       }}),
    [](const ::testing::TestParamInfo<FailedOpenCase>& info) { return std::string(info.param.name); });

TEST(HistoryOpen, APoisonedLockAnswersLockFailedForEveryUse) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    TempHome home;
    open_capturing();
    ASSERT_NE(HISTORY_DB.get(), nullptr);
    ASSERT_TRUE(insert_history("kept", "").ok());
    // After poison(), every operation reports the lock-failure text, even though the store opened
    // and took a row.
    HISTORY_DB.get()->poison();
    expect_every_use_fails_with("履歴DBロック失敗");
}

TEST(HistoryOpen, ADatabaseFromAnEarlierRunKeepsItsRowsAndIdSequence) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    // Windows runs a death test's body in a new process from the start, with a home of its own.
    KORU_SKIP_ON_WINDOWS("the earlier run would write to another temporary home");
    TempHome home;
    // The earlier run is another process that ends without closing its connection,
    // as the program does when the user quits.
    EXPECT_EXIT(
        {
            open_history_db();
            bool ok = insert_history("one", "A").ok() && insert_history("two", "B").ok() &&
                      insert_history("three", "C").ok() && delete_history(3).ok();
            std::_Exit(ok && HISTORY_DB.get() != nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The child process wrote history.db into this same home, and the parent now reopens it.
    ASSERT_TRUE(fs::is_regular_file(home.data_dir() / "history.db"));

    const OpenOutput o = open_capturing();
    ASSERT_NE(HISTORY_DB.get(), nullptr) << o.err;
    auto rows = query_history("", 10);
    ASSERT_TRUE(rows.ok()) << rows.error();
    // Rows 1 and 2 from the earlier run remain; row 3 was deleted there.
    ASSERT_EQ(ids_of(*rows), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ((*rows)[0].text, "two");
    EXPECT_EQ((*rows)[0].app, "B");

    ASSERT_TRUE(insert_history("four", "D").ok());
    rows = query_history("", 1);
    ASSERT_TRUE(rows.ok()) << rows.error();
    // "four" gets id 4, not 3. The sequence the earlier run reached survived the reopening, and
    // limit 1 returns only the newest row.
    EXPECT_EQ(ids_of(*rows), std::vector<std::int64_t>{4});
}

}  // namespace
}  // namespace koru
