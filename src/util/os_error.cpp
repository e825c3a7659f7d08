#include "util/os_error.h"

namespace koru {

std::string os_error_text(int error_number) {
    // errno values belong to the generic category; on Linux it is the system's too.
    return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace koru
