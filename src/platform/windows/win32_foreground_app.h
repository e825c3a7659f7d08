// Win32ForegroundApp: the foreground program of a Windows session: the foreground
// window, the process that owns it, and the file name of that process's image.
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/foreground_app.h"

namespace koru::platform {

class Win32ForegroundApp final : public ForegroundApp {
public:
    std::string name() override;
};

// The program name for an image path: its last component without its last extension
// ("C:\\Windows\\notepad.exe" -> "notepad", "a.b.exe" -> "a.b"), as UTF-8 with
// unpaired surrogates replaced; empty for a path without a file name.
std::string program_name_from_image_path(std::wstring_view path);

// The image's program name of process `pid`; empty when it cannot be read.
std::string program_name_of_process(unsigned long pid);

}  // namespace koru::platform
