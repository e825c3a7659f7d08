/*
 * Stores and reads the dictation history on the connection declared in history_db.h. Insert,
 * delete and clear share run_change, which runs one statement through with_history_db and
 * execute_sql and keeps only success or failure. query_history picks the list or the search
 * statement, binds the clamped limit (and a LIKE pattern when there is a query), then steps the
 * statement and turns each row into a HistoryEntry, stopping at the first cell of the wrong type.
 * history_entries_json turns those entries into the UI's JSON array, repairing text that is not
 * UTF-8.
 */
#include "history/history_store.h"

#include <algorithm>

#include "history/history_db.h"
#include "util/unicode.h"

namespace koru {
namespace {

// created_at is filled in by SQLite from its own clock in local time, not by the caller; ?1 and ?2
// take the text and the application name in the order insert_history binds them.
constexpr std::string_view kInsertSql =
    "INSERT INTO history (text, app, created_at)\n"
    "             VALUES (?1, ?2, datetime('now','localtime'))";
constexpr std::string_view kDeleteSql = "DELETE FROM history WHERE id = ?1";
constexpr std::string_view kClearSql = "DELETE FROM history";
// ?1 is the row limit; ordering by id descending gives newest first because AUTOINCREMENT ids only
// grow.
constexpr std::string_view kListSql =
    "SELECT id, text, app, created_at FROM history\n"
    "                 ORDER BY id DESC LIMIT ?1";
// One pattern bound at ?1 serves both the text and the app test, and ESCAPE makes the backslash
// that like_pattern writes the escape character; ?2 is the limit.
constexpr std::string_view kSearchSql =
    "SELECT id, text, app, created_at FROM history\n"
    "                 WHERE text LIKE ?1 ESCAPE '\\' OR app LIKE ?1 ESCAPE '\\'\n"
    "                 ORDER BY id DESC LIMIT ?2";

// query_history holds its limit to this range: a limit of 0 or -5 becomes 1, and 5000 becomes
// 1000.
constexpr std::int64_t kMinLimit = 1;
constexpr std::int64_t kMaxLimit = 1000;

// The query as a LIKE pattern that matches it literally anywhere in a value. Backslashes
// are doubled first, so the ones added before "%" and "_" are not doubled again.
std::string like_pattern(std::string_view query) {
    std::string pattern;
    pattern.reserve(query.size() + 8);
    pattern += '%';
    for (char c : query) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// Names the storage class returned by sqlite3_column_type for the error text; SQLITE_NULL and any
// unknown value both read as "NULL".
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// A NULL left in the app column, for example, yields "履歴の列の型が不正: app (列 2) が NULL"; a column name
// that SQLite cannot give shows as "?".
UserError column_type_error(sqlite3_stmt* statement, int column) {
    const char* name = sqlite3_column_name(statement, column);
    return Err(std::string("履歴の列の型が不正: ") + (name ? name : "?") + " (列 " + std::to_string(column) +
               ") が " + type_name(sqlite3_column_type(statement, column)));
}

Result<std::string> text_column(sqlite3_stmt* statement, int column) {
    // The type is checked before sqlite3_column_text, which would otherwise convert a number to
    // text and hide the bad cell.
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return column_type_error(statement, column);
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // The byte count is taken after the text pointer, so it measures the text just returned; using
    // it keeps any NUL bytes inside the value.
    const int size = sqlite3_column_bytes(statement, column);
    if (bytes == nullptr) return std::string();
    return std::string(bytes, static_cast<std::size_t>(size));
}

Result<HistoryEntry> read_entry(sqlite3_stmt* statement) {
    if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER) return column_type_error(statement, 0);
    HistoryEntry entry;
    entry.id = sqlite3_column_int64(statement, 0);
    // Maps columns 1, 2 and 3 of the SELECT to text, app and created_at; the SELECT's column order
    // must stay in step with this array.
    std::string* fields[] = {&entry.text, &entry.app, &entry.created_at};
    for (int column = 1; column <= 3; ++column) {
        auto value = text_column(statement, column);
        if (!value) return Err(value.error());
        *fields[column - 1] = std::move(*value);
    }
    return entry;
}

// The changed-row count is dropped, so deleting an id that does not exist or clearing an empty
// table still succeeds.
Status run_change(std::string_view sql, std::initializer_list<SqlValue> params) {
    return with_history_db([&](sqlite3* db) -> Status {
        auto changed = execute_sql(db, sql, params);
        if (!changed) return Err(changed.error());
        return {};
    });
}

// Valid UTF-8 is copied unchanged; only text with bad bytes pays for the lossy conversion.
std::string json_text(const std::string& text) {
    return is_valid_utf8(text) ? text : utf8_lossy(text);
}

}  // namespace

Status insert_history(std::string_view text, std::string_view app) { return run_change(kInsertSql, {text, app}); }

Status delete_history(std::int64_t id) { return run_change(kDeleteSql, {id}); }

Status clear_history() { return run_change(kClearSql, {}); }

Result<std::vector<HistoryEntry>> query_history(std::string_view query, std::int64_t limit) {
    // Worked out before the lock is taken, so the connection is held only for the statement.
    const std::int64_t clamped = std::clamp(limit, kMinLimit, kMaxLimit);
    // A query of only white space counts as empty and lists the newest rows; a search uses the
    // trimmed text, so "  Notion " searches for "Notion".
    const std::string_view trimmed = trim_unicode(query);
    const std::string pattern = trimmed.empty() ? std::string() : like_pattern(trimmed);

    return with_history_db([&](sqlite3* db) -> Result<std::vector<HistoryEntry>> {
        // The statement and its bind list are chosen by the same test, so the list statement
        // always gets {limit} and the search statement {pattern, limit}.
        auto statement = prepare_statement(db, trimmed.empty() ? kListSql : kSearchSql);
        if (!statement) return Err(statement.error());
        const Status bound = trimmed.empty() ? bind_values(statement->get(), {clamped})
                                             : bind_values(statement->get(), {std::string_view(pattern), clamped});
        if (!bound) return Err(bound.error());

        std::vector<HistoryEntry> rows;
        for (;;) {
            // Any result other than a row or the end, such as a busy database, fails the whole
            // query and drops the rows read so far; the Statement deleter finalises the statement
            // on every return.
            const int rc = sqlite3_step(statement->get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return Err(sqlite_error_text(db));
            auto entry = read_entry(statement->get());
            if (!entry) return Err(entry.error());
            rows.push_back(std::move(*entry));
        }
        return rows;
    });
}

nlohmann::ordered_json history_entries_json(const std::vector<HistoryEntry>& entries) {
    // ordered_json keeps the keys in the order written below; an empty vector gives [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const HistoryEntry& entry : entries) {
        nlohmann::ordered_json row;
        row["id"] = entry.id;
        row["text"] = json_text(entry.text);
        row["app"] = json_text(entry.app);
        row["created_at"] = json_text(entry.created_at);
        list.push_back(std::move(row));
    }
    return list;
}

}  // namespace koru
