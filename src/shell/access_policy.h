// Which of the shell's own services a page may call. The application's commands are
// outside this policy (every window may call each of them); the shell's services are
// reached under reserved "shell:" names and are granted only to the windows "main"
// and "hud": the updater (check, download, install, both in one step), closing a
// shell-side resource, and restarting the program, but not ending it. Consulted by the
// page bridge on the main thread.
#pragma once

#include <string>
#include <string_view>

namespace koru::shell {

inline constexpr std::string_view kShellServicePrefix = "shell:";

// True for a name of the reserved "shell:" family.
bool is_shell_service(std::string_view name);

// True when window `label` may call the shell service `name` (a "shell:" name).
bool shell_service_allowed(std::string_view label, std::string_view name);

// The refusal a page's call rejects with: "Command NAME not allowed by ACL".
std::string acl_refusal(std::string_view name);

}  // namespace koru::shell
