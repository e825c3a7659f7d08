// The command interface that the web pages call: the 19 application commands, their
// argument typing and the shell's own rejection texts. The shell's bridge hands every
// call from a page to invoke_command on the main thread; the answer always comes back
// through `reply` on the main thread: at once for the synchronous commands, and for the
// four task commands ("submit_report", "download_engine", "download_model", "ai_test")
// after their task on the shared pool has finished and posted the answer back through
// AppHandle::post_to_main. A command that needs the API key, called while start-up is
// still opening the stored key, runs once the key is open (posted back the same way).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "state/app_state.h"
#include "platform/app_handle.h"
#include "util/json_document.h"
#include "util/result.h"

namespace koru {

// The value of a successful command as JSON text, or the error text the page's
// promise is rejected with (shown unchanged).
using CommandReply = std::function<void(Result<std::string>)>;

class StoredKeyOpening;

struct CommandContext {
    AppState state;
    AppHandle* app = nullptr;
    // The stored API key while start-up opens it; the commands that need the key wait
    // for it (null: nothing is being opened).
    std::shared_ptr<StoredKeyOpening> stored_key;
};

// Runs the command `name` with the JSON object `args` (named arguments, lower camel
// case) and answers through `reply` exactly once. The call's JSON text, where there is
// one, comes as a JsonDocument, so that a key given twice can be refused where that is
// an error.
void invoke_command(const CommandContext& context, std::string_view name, const JsonDocument& args,
                    CommandReply reply);

}  // namespace koru
