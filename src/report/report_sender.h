// The problem-report sender behind the "submit_report" command: keeps a copy of the
// report under the data directory's "reports" folder, then posts it to the report
// service, and answers a thank-you text or an error text that names the local copy.
// Runs as a task on the shared pool; blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "util/json_document.h"
#include "util/result.h"

namespace koru {

struct Report {
    std::string message;
    std::string steps;
    std::string email;
    bool include_diagnostics = false;
};

// Reads the "report" argument: an object with the four keys (extra keys ignored, one of
// the four given twice refused), or an array of exactly four values in field order. The
// error names what is wrong.
Result<Report> report_from_json(const JsonDocument& report);

// Why an undelivered report was not sent when there is no report service to send it to.
inline constexpr std::string_view kNoReportService = "報告の送信先が設定されていません";

// The report service's base address: KORU_API_BASE when set (unchanged, even empty),
// else the built-in one (a deployment setting); nothing when neither is there.
std::optional<std::string> configured_report_service_base();

// The whole command body. The configured API key is masked in what is stored and sent,
// as in error texts (util/secret_mask.h). With no report service configured the copy is kept and the answer
// says so: "送信できませんでした（報告の送信先が設定されていません）。内容は手元に保存しました: {path}".
Result<std::string> submit_report(const AppState& state, const Report& report, std::string_view stamp,
                                  std::string_view created_at);

}  // namespace koru
