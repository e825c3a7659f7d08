// The problem-report sender behind the "submit_report" command: keeps a copy of the
// report under the data directory's "reports" folder, then posts it to the report
// service, and answers a thank-you text or an error text that names the local copy.
// Runs as a task on the shared pool; blocking.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/app_state.h"
#include "util/result.h"

namespace koru {

struct Report {
    std::string message;
    std::string steps;
    std::string email;
    bool include_diagnostics = false;
};

// Reads the "report" argument: an object with the four keys (extra keys ignored), or an
// array of exactly four values in field order. The error names what is wrong.
Result<Report> report_from_json(const nlohmann::json& value);

// The report service's base address: KORU_API_BASE when set (unchanged), else the
// built-in one (a deployment setting, empty unless set when building).
std::string report_service_base();

// The whole command body.
Result<std::string> submit_report(const AppState& state, const Report& report, std::string_view stamp,
                                  std::string_view created_at);

}  // namespace koru
