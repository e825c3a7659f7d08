// Standard reason phrases of HTTP status codes, for the texts that name a failed reply.
#pragma once

#include <string>

namespace koru {

// "404 Not Found"; "599 <unknown status code>" when the code has no standard phrase.
std::string status_with_reason(long status);

}  // namespace koru
