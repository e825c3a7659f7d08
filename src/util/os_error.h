// The text of an operating-system failure as the product shows it:
// the system's message, " (os error ", the number, ")". Any thread.
#pragma once

#include <string>
#include <system_error>

namespace koru {

// Text for an error number of the operating system (errno here).
std::string os_error_text(int error_number);

// Text for an error code from the standard library (std::filesystem, streams).
std::string os_error_text(const std::error_code& error);

}  // namespace koru
