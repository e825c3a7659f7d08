/*
 * Builds the shell's access policy from fixed tables of command families and checks command calls
 * against it. build_access_policy turns each family into a permission manifest, with an allow- and
 * a deny- permission per command and a default set. It then expands the grant's permission
 * references through those manifests into full shell command names that form the allow list.
 * expand recurses from a default set into its members, so the core umbrella reaches the default
 * sets of nine families. check allows a call only for a listed command from a granted window on an
 * embedded page; otherwise it answers the ACL refusal text.
 */
#include "shell/access_policy.h"

#include <algorithm>
#include <set>
#include <span>

namespace koru::shell {

namespace {

// One command of a family; `in_default` when the family's default set allows it.
struct CommandDescription {
    // The command as the shell spells it, with underscores; permission names are derived from it
    // with hyphens.
    std::string_view name;
    bool in_default;
};

// An ordinary family has commands and no default_sets, an umbrella the reverse; manifest_of
// handles both in one pass.
struct FamilyDescription {
    std::string_view family;
    std::span<const CommandDescription> commands;
    // For an umbrella family: the families whose default sets make up its own.
    std::span<const std::string_view> default_sets;
};

constexpr bool kDefault = true;
constexpr bool kExtra = false;

// The shell's command families. Only a few of their commands are served by this
// shell (the window size query, closing a resource handle, the updater, restart); the
// families are described whole all the same, so that what a grant of a family's
// default set reaches is fixed here once, served or not.
constexpr CommandDescription kAutostartCommands[] = {  // login-time start
    {"enable", kDefault}, {"disable", kDefault}, {"is_enabled", kDefault},
};
// Only the first eight are default, so core:default reaches neither hide nor show; a grant would
// have to name app:allow-hide or app:allow-show.
constexpr CommandDescription kAppCommands[] = {  // application information
    {"version", kDefault}, {"name", kDefault}, {"identifier", kDefault}, {"shell_version", kDefault},
    {"package_type", kDefault}, {"register_listener", kDefault}, {"remove_listener", kDefault},
    {"supports_multiple_windows", kDefault}, {"hide", kExtra}, {"show", kExtra},
    {"default_window_icon", kExtra}, {"list_data_stores", kExtra}, {"remove_data_store", kExtra},
    {"set_theme", kExtra}, {"set_dock_visibility", kExtra},
};
constexpr CommandDescription kEventCommands[] = {  // events
    {"listen", kDefault}, {"unlisten", kDefault}, {"emit", kDefault}, {"emit_to", kDefault},
};
constexpr CommandDescription kImageCommands[] = {  // images
    {"from_rgba", kDefault}, {"from_bytes", kDefault}, {"from_path", kDefault}, {"rgba", kDefault},
    {"size", kDefault},
};
constexpr CommandDescription kMenuCommands[] = {  // menus
    {"new", kDefault}, {"create_default", kDefault}, {"items", kDefault}, {"get", kDefault},
    {"append", kDefault}, {"prepend", kDefault}, {"insert", kDefault}, {"remove", kDefault},
    {"remove_at", kDefault}, {"text", kDefault}, {"set_text", kDefault}, {"is_enabled", kDefault},
    {"set_enabled", kDefault}, {"is_checked", kDefault}, {"set_checked", kDefault},
    {"set_accelerator", kDefault}, {"set_icon", kDefault}, {"popup", kDefault}, {"set_as_app_menu", kDefault},
    {"set_as_window_menu", kDefault}, {"set_as_help_menu", kDefault}, {"set_as_window_list_menu", kDefault},
};
constexpr CommandDescription kPathCommands[] = {  // paths
    {"resolve_directory", kDefault}, {"resolve", kDefault}, {"normalize", kDefault}, {"join", kDefault},
    {"dirname", kDefault}, {"extname", kDefault}, {"basename", kDefault}, {"is_absolute", kDefault},
};
constexpr CommandDescription kResourceCommands[] = {  // resource handles
    {"close", kDefault},
};
constexpr CommandDescription kTrayCommands[] = {  // tray
    {"new", kDefault}, {"get_by_id", kDefault}, {"remove_by_id", kDefault}, {"set_icon", kDefault},
    {"set_menu", kDefault}, {"set_tooltip", kDefault}, {"set_title", kDefault}, {"set_visible", kDefault},
    {"set_temp_dir_path", kDefault}, {"set_icon_as_template", kDefault}, {"show_menu_on_left_click", kDefault},
    {"set_show_menu_on_left_click", kDefault},
};
// The web views' default set reads; creating, showing, moving or changing one is outside it.
constexpr CommandDescription kWebviewCommands[] = {  // web views
    {"list", kDefault}, {"position", kDefault}, {"size", kDefault}, {"internal_toggle_devtools", kDefault},
    {"create", kExtra}, {"create_window", kExtra}, {"show", kExtra}, {"hide", kExtra}, {"close", kExtra},
    {"set_position", kExtra}, {"set_size", kExtra}, {"set_auto_resize", kExtra}, {"set_focus", kExtra},
    {"set_zoom", kExtra}, {"set_background_color", kExtra}, {"reparent", kExtra}, {"print", kExtra},
    {"clear_browsing_data", kExtra},
};
// The windows' default set only reads a window's state (and holds the title bar's own
// maximise toggle); every change of a window is outside it.
constexpr CommandDescription kWindowCommands[] = {  // windows
    {"list", kDefault}, {"scale_factor", kDefault}, {"inner_position", kDefault}, {"outer_position", kDefault},
    {"inner_size", kDefault}, {"outer_size", kDefault}, {"is_fullscreen", kDefault}, {"is_minimized", kDefault},
    {"is_maximized", kDefault}, {"is_focused", kDefault}, {"is_decorated", kDefault},
    {"is_resizable", kDefault}, {"is_maximizable", kDefault}, {"is_minimizable", kDefault},
    {"is_closable", kDefault}, {"is_visible", kDefault}, {"is_enabled", kDefault},
    {"is_always_on_top", kDefault}, {"title", kDefault}, {"theme", kDefault}, {"current_monitor", kDefault},
    {"primary_monitor", kDefault}, {"available_monitors", kDefault}, {"monitor_from_point", kDefault},
    {"cursor_position", kDefault}, {"native_window_handle", kDefault}, {"native_display_handle", kDefault},
    {"internal_toggle_maximize", kDefault}, {"create", kExtra}, {"show", kExtra}, {"hide", kExtra},
    {"close", kExtra}, {"destroy", kExtra}, {"center", kExtra}, {"minimize", kExtra}, {"unminimize", kExtra},
    {"maximize", kExtra}, {"unmaximize", kExtra}, {"toggle_maximize", kExtra}, {"set_position", kExtra},
    {"set_size", kExtra}, {"set_min_size", kExtra}, {"set_max_size", kExtra}, {"set_size_constraints", kExtra},
    {"set_title", kExtra}, {"set_icon", kExtra}, {"set_decorations", kExtra}, {"set_shadow", kExtra},
    {"set_focus", kExtra}, {"set_focusable", kExtra}, {"set_cursor_grab", kExtra},
    {"set_cursor_visible", kExtra}, {"set_cursor_icon", kExtra}, {"set_cursor_position", kExtra},
    {"set_ignore_cursor_events", kExtra}, {"start_dragging", kExtra}, {"start_resize_dragging", kExtra},
    {"set_progress_bar", kExtra}, {"set_badge_count", kExtra}, {"set_badge_label", kExtra},
    {"set_overlay_icon", kExtra}, {"set_fullscreen", kExtra}, {"set_simple_fullscreen", kExtra},
    {"set_resizable", kExtra}, {"set_maximizable", kExtra}, {"set_minimizable", kExtra},
    {"set_closable", kExtra}, {"set_enabled", kExtra}, {"set_always_on_top", kExtra},
    {"set_always_on_bottom", kExtra}, {"set_visible_on_all_workspaces", kExtra},
    {"set_content_protected", kExtra}, {"set_skip_taskbar", kExtra}, {"set_theme", kExtra},
    {"set_background_color", kExtra}, {"set_effects", kExtra}, {"set_title_bar_style", kExtra},
    {"request_user_attention", kExtra},
};
constexpr CommandDescription kProcessCommands[] = {  // process service
    {"exit", kDefault}, {"restart", kDefault},
};
// All four are default, so updater:default in the grant allows checking, downloading and
// installing alike.
constexpr CommandDescription kUpdaterCommands[] = {  // updater service
    {"check", kDefault}, {"download", kDefault}, {"install", kDefault}, {"download_and_install", kDefault},
};
// The core umbrella has no commands of its own: its default set is the default sets
// of these families.
constexpr std::string_view kCoreDefaultSets[] = {"app", "event", "image", "menu", "path",
                                                 "resource", "tray", "webview", "window"};

// Family names are the keys of the manifests map and the text before the colon in every reference;
// autostart gets a manifest but the grant names none of its permissions, so none of its commands
// are allowed.
const FamilyDescription kFamilies[] = {
    {"autostart", kAutostartCommands, {}},
    {"core", {}, kCoreDefaultSets},
    {"app", kAppCommands, {}},
    {"event", kEventCommands, {}},
    {"image", kImageCommands, {}},
    {"menu", kMenuCommands, {}},
    {"path", kPathCommands, {}},
    {"resource", kResourceCommands, {}},
    {"tray", kTrayCommands, {}},
    {"webview", kWebviewCommands, {}},
    {"window", kWindowCommands, {}},
    {"process", kProcessCommands, {}},
    {"updater", kUpdaterCommands, {}},
};

constexpr std::string_view kDefaultSet = "default";
constexpr std::string_view kAllowPrefix = "allow-";
constexpr std::string_view kDenyPrefix = "deny-";

// Prefixes the command with its underscores turned into hyphens: ("allow-", "is_enabled") gives
// "allow-is-enabled".
std::string permission_name(std::string_view prefix, std::string_view command) {
    std::string name(prefix);
    for (char c : command) name += c == '_' ? '-' : c;
    return name;
}

// For the resource family this gives commands {"close"}, permissions "allow-close" and
// "deny-close" each covering "close", and default set {"allow-close"}; for core it gives no
// commands and a default set of "app:default" through "window:default".
PermissionManifest manifest_of(const FamilyDescription& description) {
    PermissionManifest manifest;
    manifest.family = description.family;
    for (const CommandDescription& command : description.commands) {
        manifest.commands.emplace_back(command.name);
        // Deny permissions are made too, so a grant naming one is found and refused by expand
        // instead of being reported as unknown.
        for (const bool allows : {true, false}) {
            Permission permission;
            permission.name = permission_name(allows ? kAllowPrefix : kDenyPrefix, command.name);
            permission.allows = allows;
            permission.commands = {std::string(command.name)};
            manifest.permissions.emplace(permission.name, permission);
        }
        if (command.in_default) manifest.default_set.push_back(permission_name(kAllowPrefix, command.name));
    }
    for (std::string_view family : description.default_sets)
        manifest.default_set.push_back(std::string(family) + ":" + std::string(kDefaultSet));
    return manifest;
}

// Adds the commands that `reference` ("FAMILY:default" or "FAMILY:PERMISSION") allows
// to `commands`, as full names.
Status expand(const std::map<std::string, PermissionManifest>& manifests, std::string_view reference,
              std::set<std::string>& commands, int depth = 0) {
    // With no colon the lookup is skipped and the reference is refused as unknown, so the substr
    // below never runs for a colon-less reference.
    const std::size_t colon = reference.find(':');
    const auto manifest = colon == std::string_view::npos
                              ? manifests.end()
                              : manifests.find(std::string(reference.substr(0, colon)));
    // Sets name sets only one level down (the core umbrella); deeper is a loop.
    if (manifest == manifests.end() || depth > 2) return Err("unknown permission in the grant: " + std::string(reference));
    const std::string_view item = reference.substr(colon + 1);
    // Tracing the grant: core:default enters at depth 0, app:default at 1, and app:allow-version
    // at 2, the deepest a valid chain goes; a set reaching itself climbs to 3 and is refused.
    if (item == kDefaultSet) {
        for (const std::string& member : manifest->second.default_set) {
            // A bare member such as "allow-version" is qualified with this family as
            // "app:allow-version"; a member already holding a colon, like core's "app:default", is
            // kept as it is.
            const std::string qualified =
                member.find(':') == std::string::npos ? manifest->first + ":" + member : member;
            // The first failing member aborts the whole expansion; commands added from earlier
            // members stay in the set, but build_access_policy then drops the set and returns the
            // error.
            if (Status s = expand(manifests, qualified, commands, depth + 1); !s) return s;
        }
        return {};
    }
    const auto permission = manifest->second.permissions.find(std::string(item));
    if (permission == manifest->second.permissions.end())
        return Err("unknown permission in the grant: " + std::string(reference));
    if (!permission->second.allows) return Err("the grant names a denying permission: " + std::string(reference));
    // The set keeps one copy of a command reached by several references; what is stored is the
    // family-prefixed shell name, not the permission name.
    for (const std::string& command : permission->second.commands)
        commands.insert(shell_command_name(manifest->first, command));
    return {};
}

}  // namespace

bool is_shell_service(std::string_view name) { return name.starts_with(kShellServicePrefix); }

// Joins the shell prefix, the family and the command, with an underscore between the last two:
// ("window", "is_enabled") gives the prefix followed by "window_is_enabled".
std::string shell_command_name(std::string_view family, std::string_view command) {
    std::string name(kShellServicePrefix);
    name += family;
    name += '_';
    name += command;
    return name;
}

// The URI must continue with "/" right after the local origin: the origin plus "/index.html"
// passes, while the bare origin, or a longer host that merely starts with the origin's text,
// fails.
bool is_embedded_page(std::string_view uri) {
    return uri.size() > kLocalOrigin.size() && uri.starts_with(kLocalOrigin) && uri[kLocalOrigin.size()] == '/';
}

// Shell commands are named without the shell prefix, others as given: "submit_report" gives
// "Command submit_report not allowed by ACL".
std::string acl_refusal(std::string_view name) {
    std::string text = "Command ";
    text += name.substr(is_shell_service(name) ? kShellServicePrefix.size() : 0);
    text += " not allowed by ACL";
    return text;
}

// All four conditions must hold together: the command is in the allow list, the window label is
// one of its entry's windows, the entry's origin is the local origin, and the page is embedded; an
// unlisted command, such as any non-shell name, is refused.
Status AccessPolicy::check(std::string_view name, std::string_view label, std::string_view page_uri) const {
    const auto entry = allow_list.find(std::string(name));
    if (entry != allow_list.end() &&
        std::find(entry->second.windows.begin(), entry->second.windows.end(), label) != entry->second.windows.end() &&
        entry->second.origin == kLocalOrigin && is_embedded_page(page_uri))
        return {};
    return Err(acl_refusal(name));
}

// Every manifest is built before any grant reference is expanded, since a reference may name a
// family that comes later in kFamilies; a failure in any one reference fails the whole policy.
Result<AccessPolicy> build_access_policy() {
    AccessPolicy policy;
    for (const FamilyDescription& family : kFamilies) {
        PermissionManifest manifest = manifest_of(family);
        policy.manifests.emplace(manifest.family, std::move(manifest));
    }

    // The one grant: both windows of the program, for the embedded pages only. The
    // process family's default set would also allow ending the process: only restart
    // is granted from it.
    policy.grant.windows = {"main", "hud"};
    policy.grant.origin = std::string(kLocalOrigin);
    policy.grant.permissions = {"core:default", "updater:default", "process:allow-restart"};

    // Collected into a set first so that overlapping references yield one allow-list entry per
    // command, each sharing the grant's windows and origin.
    std::set<std::string> commands;
    for (const std::string& permission : policy.grant.permissions)
        if (Status s = expand(policy.manifests, permission, commands); !s) return Err(s.error());
    for (const std::string& command : commands)
        policy.allow_list.emplace(command, AllowEntry{policy.grant.windows, {}, policy.grant.origin});
    return policy;
}

}  // namespace koru::shell
