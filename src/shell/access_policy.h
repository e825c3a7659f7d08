// Which of the shell's own commands a page may call. The application's commands are
// outside this policy: every window may call each of them, and the page bridge never
// looks them up here. The shell's commands are reached under reserved names,
// "shell:" + family + "_" + command (for example "shell:window_inner_size"), and
// come in families (windows, menus, the updater, ...). The policy has two layers:
//
// - the catalogue: one permission manifest per family, with a permission that allows
//   and one that denies each of its commands ("allow-inner-size", "deny-inner-size")
//   and the family's default set of allowing permissions;
// - the allow-list: what the program's one grant resolves to. The windows "main" and
//   "hud", showing our own embedded pages, get the default sets of the core families
//   (read-only window and web-view queries, events, menus, tray, paths, images, closing
//   a resource handle), the updater's default set, and restarting the program; not
//   ending it, not changing a window, not the login-time start.
//
// Built once by build_access_policy (as part of the application context) and then only
// read: the page bridge checks every page call of a "shell:" name on the main thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace koru::shell {

inline constexpr std::string_view kShellServicePrefix = "shell:";
// The origin of the embedded pages (the shell's "koru:" scheme).
inline constexpr std::string_view kLocalOrigin = "koru://localhost";

// True for a name of the reserved "shell:" family.
bool is_shell_service(std::string_view name);

// The name a page calls for `command` of `family`: "shell:family_command".
std::string shell_command_name(std::string_view family, std::string_view command);

// True when `uri` is a page served from the embedded assets.
bool is_embedded_page(std::string_view uri);

// The refusal a page's call rejects with: "Command NAME not allowed by ACL", NAME
// being the called name without the "shell:" prefix.
std::string acl_refusal(std::string_view name);

struct Permission {
    std::string name;                   // "allow-inner-size"
    bool allows = false;                // an allowing or a denying permission
    std::vector<std::string> commands;  // the command names it covers: exactly one
};

struct PermissionManifest {
    std::string family;                             // "window"
    std::vector<std::string> commands;              // the family's commands, in its own order
    std::map<std::string, Permission> permissions;  // by name
    // The default set: names of the family's own allowing permissions, or, for an
    // umbrella family without commands, references "FAMILY:default" to other sets.
    std::vector<std::string> default_set;
};

// What the allow-list says of one command.
struct AllowEntry {
    std::vector<std::string> windows;   // the window labels that may call it
    std::vector<std::string> webviews;  // empty: no restriction by web view
    std::string origin;                 // the pages that may call it: the embedded ones
};

// The program's one grant: to these windows, for the embedded pages, these
// permissions ("FAMILY:default" for a family's default set, "FAMILY:PERMISSION" for one).
struct Grant {
    std::vector<std::string> windows;
    std::string origin;
    std::vector<std::string> permissions;
};

struct AccessPolicy {
    std::map<std::string, PermissionManifest> manifests;  // by family
    Grant grant;
    std::map<std::string, AllowEntry> allow_list;  // by the command's full name ("shell:...")

    // The check for one page call of a shell command `name` (a "shell:" name) from
    // the window `label` showing `page_uri`: allowed only when the allow-list has an
    // entry for it that names the window and the page is one of the embedded pages.
    // Otherwise the refusal text.
    Status check(std::string_view name, std::string_view label, std::string_view page_uri) const;
};

// The shell's command families with their manifests, the program's grant and the
// allow-list it resolves to. Fails only when the grant names a permission or set that
// the manifests do not have.
Result<AccessPolicy> build_access_policy();

}  // namespace koru::shell
