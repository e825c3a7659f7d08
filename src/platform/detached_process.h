// Starting an outside program that lives on by itself: the program is started from an
// argument vector (never through a shell), in a session of its own, with the standard
// streams on the null device, and is neither waited for nor watched. Used by the
// "open_url" command on the main thread to hand a link to the desktop's opener.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace koru::platform {

// Starts `program` (looked up in PATH when it holds no "/") with `args`, each passed
// as one argument. Returns once the program has been started; fails with the system's
// error text when it cannot be found or started.
Status start_detached(const std::string& program, const std::vector<std::string>& args);

// Hands the web link `url` to the desktop's opener as one argument ("xdg-open URL" on
// Linux, "rundll32.exe url.dll,FileProtocolHandler URL" on Windows) through
// start_detached, with its failure text.
Status open_web_link(const std::string& url);

}  // namespace koru::platform
