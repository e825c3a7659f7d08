/*
 * Thin wrappers pass list, delete and clear straight to the history store. The export queries the
 * newest matching rows, reverses them into oldest-first order, renders them with history_csv and
 * writes the file into the data directory's exports folder. The store's errors pass through
 * unchanged.
 */
#include "commands/history_commands.h"

#include <algorithm>
#include <filesystem>

#include "config/data_dir.h"
#include "history/csv_quote.h"
#include "report/safe_stamp.h"
#include "platform/files.h"
#include "util/unicode.h"

namespace koru {
namespace {

// The store caps any limit at 1000, so this asks for "all it will give".
constexpr std::int64_t kExportLimit = 100000;

}  // namespace

Result<std::vector<HistoryEntry>> history_list_body(std::string_view query, std::optional<std::int64_t> limit) {
    // value_or fills in only a missing limit; a given value such as -5 or 5000 reaches the store
    // as it is.
    return query_history(query, limit.value_or(kHistoryListDefaultLimit));
}

Status history_delete_body(std::int64_t id) { return delete_history(id); }

Status history_clear_body() { return clear_history(); }

std::string history_csv(const std::vector<HistoryEntry>& oldest_first) {
    std::string csv = "\xEF\xBB\xBF" "datetime,app,text\n";
    for (const HistoryEntry& row : oldest_first) {
        csv += csv_quote(row.created_at);
        csv += ',';
        csv += csv_quote(row.app);
        csv += ',';
        // Each field goes through csv_quote, so a comma or line feed inside the text stays within
        // its field.
        csv += csv_quote(row.text);
        csv += '\n';
    }
    return csv;
}

Result<std::string> history_export_csv_body(std::string_view query, std::string_view stamp) {
    const std::string name = "koru-history-" + safe_stamp(stamp, "export") + ".csv";

    auto rows = query_history(query, kExportLimit);
    if (!rows) return Err(rows.error());
    // The store answers newest first, so reversing gives the oldest-first order that history_csv
    // expects.
    std::reverse(rows->begin(), rows->end());

    // The folder is made only after the query succeeds, so a failed query creates nothing on disk.
    auto folder = create_data_subdir("exports");
    if (!folder) return Err("書き出し先の作成に失敗: " + folder.error());

    // Written 0600 through a temporary file: the history is for the user alone.
    const std::filesystem::path file = *folder / name;
    if (Status written = platform::replace_file_durably(file, history_csv(*rows)); !written)
        return Err("CSVの書き出しに失敗: " + written.error());
    // The path is answered as lossy UTF-8, so a path that is not valid UTF-8 can still be sent
    // back as JSON text.
    return utf8_lossy(file.string());
}

}  // namespace koru
