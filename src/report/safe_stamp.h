// The file-name part made from a `stamp` that the UI sends with an export or a report:
// only ASCII letters, ASCII digits, "_" and "-" are kept, in order, at most 32 of them,
// so no stamp can reach outside its folder or form a hidden or odd name. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace koru {

inline constexpr std::size_t kSafeStampMaxLength = 32;

// The kept characters, or `fallback` when none remain ("export" for the history CSV,
// "report" for a stored problem report).
std::string safe_stamp(std::string_view stamp, std::string_view fallback);

}  // namespace koru
