/*
 * Tests searching, listing, the row limit, deletion, stored values and JSON output, each on a
 * history freshly opened by the OpenHistory fixture. HistorySearch inserts nine rows through the
 * product's insert, so ids 1..9 follow insertion order. HistoryLimits adds 1005 rows with one raw
 * statement. Results come newest first by id, so most checks compare id lists. Raw statements on
 * the store's connection make rows the insert cannot, such as chosen time stamps, BLOB values and
 * triggers that force SQLite errors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"
#include "history_fixture.h"

namespace koru {
namespace {

using testing::column_raw;
using testing::exec_raw;
using testing::ids_of;
using Ids = std::vector<std::int64_t>;

using HistoryStore = testing::OpenHistory;

// Rows as a dictation would leave them; ids 1..9 in this order.
class HistorySearch : public testing::OpenHistory {
protected:
    void SetUp() override {
        testing::OpenHistory::SetUp();
        // When the base SetUp skipped the test, no rows are inserted into a history that is not
        // there.
        if (IsSkipped()) return;
        insert("50% off today", "Chrome");            // 1
        insert("500 items", "Chrome");                // 2
        insert("a_b", "Code");                        // 3
        insert("axb and a-b", "Code");                // 4
        insert("C:\\Users\\me", "explorer");          // 5
        insert("Notion に書く", "Slack");             // 6
        insert("今日は晴れ", "obsidian");             // 7
        insert("it's fine", "");                      // 8
        insert("ノーションを Notion に", "Obsidian");  // 9
    }
};

struct SearchCase {
    const char* query;
    Ids ids;
};

TEST_F(HistorySearch, MatchesTheTrimmedQueryLiterallyInTextOrApplication) {
    // Every id, newest first: what empty and white-space-only queries return.
    const Ids all = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    // "Obsidian" finds row 7 through its app "obsidian" and row 9 through "Obsidian". So ASCII
    // case folding applies to application names as well as text.
    const SearchCase cases[] = {
        {"50%", {1}},                  // "%" is not a wildcard: "500 items" stays out
        {"%", {1}},
        {"a_b", {3}},                  // "_" is not a wildcard: "axb" and "a-b" stay out
        {"_", {3}},
        {"\\", {5}},                   // a backslash finds the one text that holds one
        {"\\Users\\", {5}},
        {"\\%", {}},                   // escaping is literal, also in combination
        {"notion", {9, 6}},            // ASCII letters ignore case
        {"NOTION", {9, 6}},
        {"ｎｏｔｉｏｎ", {}},          // full-width letters are matched as written
        {"晴れ", {7}},
        {"ノーション", {9}},
        {"chrome", {2, 1}},            // the application name matches too
        {"Obsidian", {9, 7}},
        {"  晴れ  ", {7}},             // surrounding white space is trimmed away
        {"\u3000晴れ\t", {7}},
        {"it's", {8}},                 // a quote is only text
        {"' OR 1=1 --", {}},
        {"", all},                     // empty and white-space-only queries list
        {"   ", all},
        {"\t\t", all},
        {"\u3000\u3000", all},
        {" \u3000\t\n", all},
        {"not there", {}},
    };
    for (const SearchCase& c : cases) {
        // 200 exceeds the nine rows, so no case is cut short by the limit.
        auto rows = query_history(c.query, 200);
        ASSERT_TRUE(rows.ok()) << c.query << ": " << rows.error();
        EXPECT_EQ(ids_of(*rows), c.ids) << "query [" << c.query << "]";
    }
}

TEST_F(HistorySearch, RowsCarryWhatWasInserted) {
    // "Slack" appears only in row 6's application, not in any text.
    auto rows = query("Slack");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 6);
    EXPECT_EQ(rows[0].text, "Notion に書く");
    EXPECT_EQ(rows[0].app, "Slack");
    // Local time as SQLite writes it.
    EXPECT_TRUE(std::regex_match(rows[0].created_at, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << rows[0].created_at;
    // The stamp must fall within five minutes before SQLite's local now, which a UTC stamp would
    // miss in most time zones. BETWEEN answers "1" as text.
    auto local_now = column_raw("SELECT created_at BETWEEN datetime('now','localtime','-5 minutes') AND "
                                "datetime('now','localtime') FROM history WHERE id = 6");
    EXPECT_EQ(local_now, std::vector<std::string>{"1"});
}

class HistoryLimits : public testing::OpenHistory {
protected:
    void SetUp() override {
        testing::OpenHistory::SetUp();
        if (IsSkipped()) return;
        // 1005 rows in one statement; every text holds "row", every tenth "tenth".
        exec_raw(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
            "INSERT INTO history (text, app, created_at) "
            "SELECT 'row ' || i || CASE WHEN i % 10 = 0 THEN ' tenth' ELSE '' END, 'bulk', '2026-01-01 00:00:00' FROM n");
    }
};

struct LimitCase {
    std::int64_t limit;
    std::size_t rows;
};

TEST_F(HistoryLimits, TheLimitIsHeldBetweenOneAndAThousand) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Limits below 1 act as 1, and above 1000 act as 1000, even at the int64 extremes. For
    // example, limit 5000 yields 1000 rows, ids 1005 down to 6.
    const LimitCase cases[] = {{kMin, 1}, {-5, 1},     {0, 1},       {1, 1},      {7, 7},
                               {999, 999}, {1000, 1000}, {1001, 1000}, {5000, 1000}, {100000, 1000},
                               {kMax, 1000}};
    // Listing (empty query) and searching ("row" matches every row) follow the same clamp.
    for (const char* q : {"", "row"}) {
        for (const LimitCase& c : cases) {
            auto rows = query_history(q, c.limit);
            ASSERT_TRUE(rows.ok()) << rows.error();
            ASSERT_EQ(rows->size(), c.rows) << "query [" << q << "] limit " << c.limit;
            EXPECT_EQ(rows->front().id, 1005) << "newest first";
            // The oldest row returned is 1005 - rows + 1; for limit 7 that is 999.
            EXPECT_EQ(rows->back().id, static_cast<std::int64_t>(1005 - c.rows + 1));
        }
    }
    // Only i % 10 == 0 rows hold "tenth": ids 10, 20, … 1000, which is 100 rows under a limit of
    // 5000.
    auto tenths = query_history("tenth", 5000);
    ASSERT_TRUE(tenths.ok()) << tenths.error();
    ASSERT_EQ(tenths->size(), 100u);
    EXPECT_EQ(tenths->front().id, 1000);
    EXPECT_EQ(tenths->back().id, 10);
}

TEST_F(HistoryStore, NewestFirstByIdEvenWhenTheClockWentBack) {
    exec_raw("INSERT INTO history (text, app, created_at) VALUES ('first', '', '2030-05-05 10:00:00')");
    // The second row's time stamp is earlier than the first's, yet it lists first because order
    // follows id, not created_at.
    exec_raw("INSERT INTO history (text, app, created_at) VALUES ('after the clock was set back', '', "
             "'2020-01-01 09:00:00')");
    insert("now");
    EXPECT_EQ(ids_of(query("")), (Ids{3, 2, 1}));
    // "t" is in "first" and "after the clock was set back", but not in "now".
    EXPECT_EQ(ids_of(query("t")), (Ids{2, 1}));
}

TEST_F(HistoryStore, IdsAreNeverGivenTwice) {
    insert("one");
    insert("two");
    insert("three");
    ASSERT_TRUE(delete_history(3).ok());
    insert("four");  // the deleted newest id is not given again
    EXPECT_EQ(ids_of(query("")), (Ids{4, 2, 1}));

    // Clearing removes every row but not the id sequence, so "five" gets 5 rather than 1.
    Status cleared = clear_history();
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_TRUE(query("").empty());
    insert("five");
    EXPECT_EQ(ids_of(query("")), Ids{5});
}

TEST_F(HistoryStore, DeletingRemovesOnlyThatRowAndAMissingIdSucceeds) {
    insert("one");
    insert("two");
    insert("three");
    ASSERT_TRUE(delete_history(2).ok());
    EXPECT_EQ(ids_of(query("")), (Ids{3, 1}));
    // Deleting an id with no row, including 0, negatives and the maximum, is not an error.
    for (std::int64_t missing : {std::int64_t{2}, std::int64_t{99}, std::int64_t{0}, std::int64_t{-1},
                                 std::numeric_limits<std::int64_t>::max()}) {
        Status deleted = delete_history(missing);
        EXPECT_TRUE(deleted.ok()) << missing << ": " << deleted.error();
    }
    EXPECT_EQ(ids_of(query("")), (Ids{3, 1}));
    Status cleared = clear_history();
    ASSERT_TRUE(cleared.ok());
    // Clearing an already empty history also succeeds.
    EXPECT_TRUE(clear_history().ok()) << "clearing an empty history succeeds";
}

TEST_F(HistoryStore, TextIsStoredAsGivenWithEmptyAppAndEmbeddedNul) {
    // The length 12 keeps the NUL and "after" in the string; it must come back whole.
    const std::string with_nul("before\0after", 12);
    insert(with_nul, "");
    insert("行1\n行2, \"quoted\"", "Code");
    auto rows = query("");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "行1\n行2, \"quoted\"");
    EXPECT_EQ(rows[1].text, with_nul);
    EXPECT_EQ(rows[1].app, "");
}

TEST_F(HistoryStore, AColumnOfAnotherTypeFailsTheWholeCall) {
    insert("fine", "Code");
    // X'00FF' puts a BLOB in app. Listing then fails as a whole, with an error naming the column,
    // its index 2 and its type, rather than skipping the row.
    exec_raw("INSERT INTO history (text, app, created_at) VALUES ('blob app', X'00FF', '2026-01-01 00:00:00')");
    auto rows = query_history("", 10);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error(), "履歴の列の型が不正: app (列 2) が BLOB");
    // Search "fine" does not return the BLOB row, so the type check is never reached and the call
    // succeeds.
    auto only_fine = query_history("fine", 10);  // the bad row is not among the matches
    ASSERT_TRUE(only_fine.ok()) << only_fine.error();
    EXPECT_EQ(ids_of(*only_fine), Ids{1});
}

TEST_F(HistoryStore, ASqliteFailureGivesSqlitesTextAndChangesNothing) {
    insert("kept");
    // The trigger aborts every insert with a chosen message. The insert must return SQLite's text
    // unchanged and add no row.
    exec_raw("CREATE TRIGGER refuse BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    Status inserted = insert_history("lost?", "");
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error(), "database or disk is full");
    EXPECT_EQ(ids_of(query("")), Ids{1});

    // With the table renamed, query and delete both return SQLite's "no such table" text.
    exec_raw("DROP TRIGGER refuse; ALTER TABLE history RENAME TO gone");
    auto rows = query_history("", 10);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error(), "no such table: history");
    EXPECT_EQ(delete_history(1).error(), "no such table: history");
}

TEST_F(HistoryStore, OverlappingWorkersEachGetTheirOwnRow) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> workers;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Four threads each insert and query 25 times at once. No call may fail, and the 100 texts
        // must all be distinct rows.
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i) {
                if (!insert_history("worker " + std::to_string(t) + " take " + std::to_string(i), "app").ok())
                    ++failures[t];
                if (!query_history("worker", 5).ok()) ++failures[t];
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "worker " << t;
    // A limit of 1000 is above the 100 rows, so every row is returned.
    auto rows = query("worker", 1000);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> texts;
    for (const auto& r : rows) texts.insert(r.text);
    EXPECT_EQ(texts.size(), rows.size());
}

TEST(HistoryJson, KeysInOrderIdAsIntegerAndTextAlwaysDumpable) {
    const std::vector<HistoryEntry> rows = {
        {2, "改行\nと \"引用\"", "Code", "2026-12-16 09:00:01"},
        {1, std::string("bad \xff byte"), "", "2026-12-16 09:00:00"},
    };
    // Keys come in the order id, text, app, created_at, with id as a number. The invalid 0xff byte
    // is replaced by U+FFFD (EF BF BD), so dump() succeeds.
    EXPECT_EQ(history_entries_json(rows).dump(),
              "[{\"id\":2,\"text\":\"改行\\nと \\\"引用\\\"\",\"app\":\"Code\",\"created_at\":\"2026-12-16 09:00:01\"},"
              "{\"id\":1,\"text\":\"bad \xEF\xBF\xBD byte\",\"app\":\"\",\"created_at\":\"2026-12-16 09:00:00\"}]");
    EXPECT_EQ(history_entries_json({}).dump(), "[]");
    const HistoryEntry big{std::numeric_limits<std::int64_t>::max(), "t", "a", "c"};
    // The maximum int64 id reads back exactly, which a double-precision value could not hold.
    EXPECT_EQ(history_entries_json({big})[0]["id"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace koru
