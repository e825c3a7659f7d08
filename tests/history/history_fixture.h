// Helpers shared by the history tests: a temporary HOME with the history opened in it,
// and raw statements run on the store's own connection (with its mutex held), for rows
// the product's own insert cannot make (chosen time stamps, bulk rows, wrong types).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "history/history_db.h"
#include "history/history_store.h"
#include "support/own_process.h"
#include "support/temp_home.h"

namespace koru::testing {

// Runs SQL on the open history connection; fails the test on a SQLite error.
inline void exec_raw(const std::string& sql) {
    HistoryDb* db = HISTORY_DB.get();
    ASSERT_NE(db, nullptr) << "history not open";
    auto guard = db->lock();
    char* message = nullptr;
    const int rc = sqlite3_exec(guard->handle(), sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    ASSERT_EQ(rc, SQLITE_OK) << text << "\nSQL: " << sql;
}

// The first column of every row of a query on the open history connection, as text.
inline std::vector<std::string> column_raw(const std::string& sql) {
    std::vector<std::string> values;
    HistoryDb* db = HISTORY_DB.get();
    if (db == nullptr) return values;
    auto guard = db->lock();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(guard->handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(guard->handle()) << "\nSQL: " << sql;
        return values;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        values.emplace_back(text ? text : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
}

inline std::vector<std::int64_t> ids_of(const std::vector<HistoryEntry>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

// A test with its own HOME and the history opened there.
class OpenHistory : public ::testing::Test {
protected:
    void SetUp() override {
        KORU_IN_A_PROCESS_OF_ITS_OWN();
        ::testing::internal::CaptureStdout();
        open_history_db();
        ::testing::internal::GetCapturedStdout();
        ASSERT_NE(HISTORY_DB.get(), nullptr) << "history did not open";
    }

    // Inserts through the product's insert; fails the test when it fails.
    void insert(const std::string& text, const std::string& app = "") {
        Status inserted = insert_history(text, app);
        ASSERT_TRUE(inserted.ok()) << inserted.error();
    }

    std::vector<HistoryEntry> query(const std::string& q, std::int64_t limit = 200) {
        auto rows = query_history(q, limit);
        EXPECT_TRUE(rows.ok()) << rows.error();
        return rows.ok() ? *rows : std::vector<HistoryEntry>{};
    }

    TempHome home_;
};

}  // namespace koru::testing
