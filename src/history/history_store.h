// The history rows: `HistoryEntry`, the insert run after each typed text, delete one,
// clear, list and search, and the JSON form the UI receives.
// Called by the dictation workers (insert, on their own threads) and by the history
// commands on the main thread; each call holds the history mutex for its one statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace koru {

// One stored dictation. `created_at` is local time as SQLite writes it: "YYYY-MM-DD HH:MM:SS".
struct HistoryEntry {
    std::int64_t id = 0;
    std::string text;
    std::string app;
    std::string created_at;

    bool operator==(const HistoryEntry&) const = default;
};

// Stores one typed text with the name of the application it went into.
Status insert_history(std::string_view text, std::string_view app);

// Removes one row; succeeds also when no row has that id.
Status delete_history(std::int64_t id);

// Removes every row; ids already given are not given again.
Status clear_history();

// Newest first by id, at most `limit` rows with the limit held to 1..1000. A query that is
// empty after trimming Unicode white space lists the newest rows; otherwise the rows whose
// text or application name contains the trimmed query literally (ASCII letters in any case).
Result<std::vector<HistoryEntry>> query_history(std::string_view query, std::int64_t limit);

// The rows as the UI receives them: an array of {"id","text","app","created_at"} objects in
// the given order. Bytes that are not UTF-8 are replaced with U+FFFD, so the value always dumps.
nlohmann::ordered_json history_entries_json(const std::vector<HistoryEntry>& entries);

}  // namespace koru
