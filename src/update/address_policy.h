// Which addresses the updater may fetch from: HTTPS anywhere, plain HTTP only to this
// machine's loopback (tests and local mirrors). Redirects are held to HTTPS by the
// transfer itself. Pure function, any thread.
#pragma once

#include <string_view>

#include "util/result.h"

namespace koru::update {

// Fails with a clear text for any other scheme, or for plain HTTP to another host.
Status check_update_address(std::string_view url);

}  // namespace koru::update
