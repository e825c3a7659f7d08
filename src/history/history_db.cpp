/*
 * Opens the history SQLite file in the data directory, installs the schema and registers the
 * connection once as HISTORY_DB. open_history_db only logs a failure, leaving history off. The
 * other functions are shared helpers: execute_sql chains prepare_statement, bind_values and
 * step_statement and answers the number of rows changed. Statement and HistoryConnection hold the
 * raw handles, so each early return releases them.
 */
#include "history/history_db.h"

#include <climits>
#include <filesystem>
#include <system_error>

#include "config/data_dir.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/path_text.h"

namespace koru {
namespace {

// NOMUTEX puts the connection in SQLite's multi-thread mode: it must never be used by two threads
// at the same moment. URI allows "file:" names.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Waits up to 5 s for another connection's lock before a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// The connection's message, or the result code's generic text when there is no connection.
std::string error_text(sqlite3* db, int rc) {
    // sqlite3_open_v2 can leave the handle null, in which case only the code's text is available.
    if (db == nullptr) return sqlite3_errstr(rc);
    return sqlite3_errmsg(db);
}

// Runs the batch statement by statement: each is prepared, stepped once and finalised.
// A row it yields (the journal-mode pragma yields one) is ignored; the first failure stops.
Status run_schema(sqlite3* db) {
    const char* cursor = HISTORY_SCHEMA.data();
    const char* const end = HISTORY_SCHEMA.data() + HISTORY_SCHEMA.size();
    while (cursor < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // Passing the length stops parsing at the end of the batch; tail points just after the
        // prepared statement.
        int rc = sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &raw, &tail);
        Statement statement(raw);
        if (rc != SQLITE_OK) return Err(sqlite3_errmsg(db));
        // A tail that does not advance would loop forever, so it ends the batch.
        if (tail == nullptr || tail <= cursor) break;
        cursor = tail;
        if (!statement) continue;  // only white space was left
        rc = sqlite3_step(statement.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Err(sqlite3_errmsg(db));
    }
    return {};
}

// Steps 1 to 5 of the opening; answers the reason when one of them fails.
Status open_and_install() {
    const std::filesystem::path dir = data_dir();
    std::error_code ec;
    // The data directory may not exist yet on first start; create_directories succeeds when it is
    // already there.
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err("履歴ディレクトリ作成失敗: " + os_error_text(ec));

    const std::filesystem::path path = dir / "history.db";
    sqlite3* raw = nullptr;
    // SQLite takes file names as UTF-8, hence the conversion rather than the native string.
    int rc = sqlite3_open_v2(path_utf8(path).c_str(), &raw, kOpenFlags, nullptr);
    HistoryConnection connection(raw);  // closes the handle on every failure below
    if (rc != SQLITE_OK) return Err("履歴DBを開けません: " + error_text(raw, rc));
    // Extended codes make the error texts distinguish causes such as which kind of I/O failure
    // occurred.
    rc = sqlite3_extended_result_codes(raw, 1);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (rc != SQLITE_OK) return Err("履歴DBを開けません: " + error_text(raw, rc));

    if (Status schema = run_schema(raw); !schema) return Err("履歴テーブル作成失敗: " + schema.error());

    log_info("history", "DB: " + path.string());

    auto db = std::make_unique<HistoryDb>(std::move(connection));
    // A failed set is reported as an error instead of replacing the installed connection.
    if (!HISTORY_DB.set(db)) return Err("履歴DBは既に初期化済み");
    return {};
}

}  // namespace

void open_history_db() {
    if (Status opened = open_and_install(); !opened) {
        log_error("history", "初期化失敗（履歴は無効）: " + opened.error());
    }
}

std::string sqlite_error_text(sqlite3* db) { return sqlite3_errmsg(db); }

Status step_statement(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return {};
    // Only statements that return no rows are expected here; a row means a query was run by
    // mistake.
    if (rc == SQLITE_ROW) return Err("実行した文が結果の行を返しました");
    return Err(sqlite3_errmsg(sqlite3_db_handle(statement)));
}

Status bind_values(sqlite3_stmt* statement, std::initializer_list<SqlValue> params) {
    int index = 1;
    for (const SqlValue& value : params) {
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(statement, index, *number);
        } else {
            const std::string_view text = std::get<std::string_view>(value);
            // SQLITE_STATIC: the caller's text outlives the statement.
            rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return Err(sqlite3_errmsg(sqlite3_db_handle(statement)));
        ++index;
    }
    return {};
}

Result<Statement> prepare_statement(sqlite3* db, std::string_view sql) {
    // The length goes to SQLite as an int, so a longer text would wrap; it is refused with the
    // "too big" text instead.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Err(sqlite3_errstr(SQLITE_TOOBIG));
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement statement(raw);
    if (rc != SQLITE_OK) return Err(sqlite3_errmsg(db));
    // Text of only white space or comments prepares to a null statement, which is refused.
    if (!statement) return Err("SQL 文が空です");
    return statement;
}

Result<std::int64_t> execute_sql(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> params) {
    auto statement = prepare_statement(db, sql);
    if (!statement) return Err(statement.error());
    if (Status bound = bind_values(statement->get(), params); !bound) return Err(bound.error());
    if (Status stepped = step_statement(statement->get()); !stepped) return Err(stepped.error());
    // The count comes from the connection, e.g. an UPDATE matching 3 rows gives 3.
    return static_cast<std::int64_t>(sqlite3_changes64(db));
}

}  // namespace koru
