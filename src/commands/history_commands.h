// The bodies of the history commands: list, delete one, clear, and the CSV export.
// Run on the main thread by the command table; each holds the history database lock
// for its one statement or query (through the history store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_store.h"
#include "util/result.h"

namespace koru {

inline constexpr std::int64_t kHistoryListDefaultLimit = 200;

// Newest first; `limit` 200 when absent (held to 1..1000 by the store).
Result<std::vector<HistoryEntry>> history_list_body(std::string_view query, std::optional<std::int64_t> limit);

Status history_delete_body(std::int64_t id);
Status history_clear_body();

// The bytes of an export file for rows given oldest first: byte-order mark, the header
// "datetime,app,text", then one line per row with every field quoted; each line ends
// with a line feed.
std::string history_csv(const std::vector<HistoryEntry>& oldest_first);

// Writes the at most 1000 newest rows matching `query`, oldest first, to
// "exports/koru-history-<safe stamp>.csv" in the data directory (replacing a file of
// that name) and answers its path. Errors: the store's texts,
// "書き出し先の作成に失敗: {}", "CSVの書き出しに失敗: {}".
Result<std::string> history_export_csv_body(std::string_view query, std::string_view stamp);

}  // namespace koru
