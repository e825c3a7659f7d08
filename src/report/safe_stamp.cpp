/*
 * Filters a stamp character by character, keeping allowed ones until 32 are kept; when none
 * survive, as with "../..", the fallback is returned.
 */
#include "report/safe_stamp.h"

namespace koru {

std::string safe_stamp(std::string_view stamp, std::string_view fallback) {
    std::string kept;
    for (char c : stamp) {
        if (kept.size() == kSafeStampMaxLength) break;
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        if (allowed) kept += c;
    }
    if (kept.empty()) return std::string(fallback);
    return kept;
}

}  // namespace koru
