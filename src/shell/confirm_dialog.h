// The shell's own answer to a page's confirmation (window.confirm): a dialog over the
// page's window with that window's title, the page's text, and buttons in the
// interface language of the settings, in place of WebKit's, which is titled with the
// page's address and speaks English. The GTK side is GtkShell::on_script_dialog
// (confirm_dialog.cpp), on the main thread; this header holds the words.
#pragma once

#include <string_view>

namespace koru::shell {

struct ConfirmButtons {
    std::string_view cancel;
    std::string_view ok;
};

// The buttons' labels for `ui_language` ("ja", "en" or "zh"); any other code, an
// empty one included, gets the Japanese ones, as the pages' texts do.
ConfirmButtons confirm_buttons(std::string_view ui_language);

}  // namespace koru::shell
