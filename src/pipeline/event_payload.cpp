/*
 * Wraps text as a single JSON string literal.
 */
#include "pipeline/event_payload.h"

#include <nlohmann/json.hpp>

namespace koru {

std::string json_string_payload(std::string_view text) {
    // Compact, with non-ASCII left as raw UTF-8.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace koru
