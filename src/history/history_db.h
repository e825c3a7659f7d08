// The history database connection: the schema, the process-wide slot `HISTORY_DB` that
// holds the one connection behind a mutex, opening it at start-up, and the two helpers
// that run statements on it.
// `open_history_db` is called once by the set-up step on the main thread; every other
// user (history commands on the main thread, dictation workers on their own threads)
// goes through `with_history_db`, which holds the mutex for one statement.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/guarded.h"
#include "util/result.h"

namespace koru {

// Run on every opening, statement by statement; changes nothing in an existing
// database beyond setting the write-ahead-log journal.
inline constexpr std::string_view HISTORY_SCHEMA =
    "PRAGMA journal_mode = WAL;\n"
    "         CREATE TABLE IF NOT EXISTS history (\n"
    "             id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "             text TEXT NOT NULL,\n"
    "             app TEXT NOT NULL DEFAULT '',\n"
    "             created_at TEXT NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_history_created_at ON history(created_at DESC);";

inline constexpr std::string_view kHistoryNotInitialised = "履歴DBが未初期化";
inline constexpr std::string_view kHistoryLockFailed = "履歴DBロック失敗";

// Owns one SQLite connection; closes it when destroyed.
class HistoryConnection {
public:
    HistoryConnection() = default;
    explicit HistoryConnection(sqlite3* db) : db_(db) {}

    sqlite3* handle() const { return db_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Closer> db_;
};

// The connection is opened without SQLite's own locking: this mutex is its only guard.
using HistoryDb = Guarded<HistoryConnection>;

// Set at most once, never cleared. The connection it holds is deliberately never freed:
// detached workers may still be using it while the process ends.
class HistoryDbSlot {
public:
    constexpr HistoryDbSlot() = default;
    HistoryDbSlot(const HistoryDbSlot&) = delete;
    HistoryDbSlot& operator=(const HistoryDbSlot&) = delete;

    // Takes the connection when the slot is empty; otherwise leaves it with the caller
    // (who then closes it) and answers false.
    bool set(std::unique_ptr<HistoryDb>& db) {
        HistoryDb* expected = nullptr;
        if (!db_.compare_exchange_strong(expected, db.get(), std::memory_order_acq_rel)) return false;
        db.release();
        return true;
    }

    // Null while the history is off.
    HistoryDb* get() const { return db_.load(std::memory_order_acquire); }

private:
    std::atomic<HistoryDb*> db_{nullptr};
};

inline constinit HistoryDbSlot HISTORY_DB;

// Opens "history.db" in the data directory, runs the schema and fills `HISTORY_DB`.
// Reports only through log lines; on failure the history stays off for the run.
void open_history_db();

// Runs `body(sqlite3*)` with the history mutex held. `body` returns a Result or Status;
// an unset slot or a poisoned mutex answers the fixed error text without calling it.
template <class F>
auto with_history_db(F&& body) -> std::invoke_result_t<F, sqlite3*> {
    HistoryDb* db = HISTORY_DB.get();
    if (db == nullptr) return Err(std::string(kHistoryNotInitialised));
    auto guard = db->lock();
    if (guard.poisoned()) {
        guard.unlock();
        return Err(std::string(kHistoryLockFailed));
    }
    return std::forward<F>(body)(guard->handle());
}

// A value bound to a statement parameter, in parameter order (?1, ?2, ...).
using SqlValue = std::variant<std::int64_t, std::string_view>;

// SQLite's own error text for the connection's last failure.
std::string sqlite_error_text(sqlite3* db);

// Runs a prepared statement to its end. Fails with SQLite's error text, or when the
// statement yields a row (it is meant for statements that only change data).
Status step_statement(sqlite3_stmt* statement);

// Prepares, binds, runs and finalises one statement; the caller holds the history mutex.
// Answers the number of rows changed.
Result<std::int64_t> execute_sql(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> params = {});

// Binds `params` to ?1, ?2, ... of a prepared statement; answers SQLite's error text on failure.
Status bind_values(sqlite3_stmt* statement, std::initializer_list<SqlValue> params);

// Finalises a statement when it goes out of scope.
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Prepares one statement (the whole text); answers SQLite's error text on failure.
Result<Statement> prepare_statement(sqlite3* db, std::string_view sql);

}  // namespace koru
