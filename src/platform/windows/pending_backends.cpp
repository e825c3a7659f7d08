// Stand-ins for the interactive Windows backends (keyboard hook, key simulator,
// clipboard, foreground program, audio capture) until they are written: each one
// reports that it is not available, so the core links and its tests run.
// Delete an entry here when its real backend lands in this folder.
#include <memory>

#include "platform/audio_capture.h"
#include "platform/clipboard.h"
#include "platform/foreground_app.h"
#include "platform/key_hook.h"
#include "platform/key_simulator.h"

namespace koru::platform {
namespace {

constexpr const char* kMissing = "この機能は Windows ではまだ使えません";

class MissingKeyHook final : public KeyHook {
public:
    Status install() override { return Err(kMissing); }
    void run(const std::function<void(const KeyEvent&)>&) override {}
    void stop() override {}
};

class MissingKeySimulator final : public KeySimulator {
public:
    Status key(NamedKey, koru::KeyAction) override { return Err(kMissing); }
    Status character(char32_t, koru::KeyAction) override { return Err(kMissing); }
};

class MissingClipboard final : public Clipboard {
public:
    Result<std::string> read_text() override { return Err(kMissing); }
    Status set_text(std::string_view) override { return Err(kMissing); }
};

class MissingForegroundApp final : public ForegroundApp {
public:
    std::string name() override { return {}; }
};

class MissingAudioCapture final : public AudioCapture {
public:
    std::unique_ptr<InputDevice> default_input_device() override { return nullptr; }
};

}  // namespace

std::unique_ptr<KeyHook> make_system_key_hook() { return std::make_unique<MissingKeyHook>(); }
std::unique_ptr<KeySimulator> new_key_simulator() { return std::make_unique<MissingKeySimulator>(); }
Clipboard& system_clipboard() {
    static MissingClipboard clipboard;
    return clipboard;
}
ForegroundApp& system_foreground_app() {
    static MissingForegroundApp app;
    return app;
}
AudioCapture& system_audio_capture() {
    static MissingAudioCapture capture;
    return capture;
}

}  // namespace koru::platform
