// The settings file with this OS's own key protection. Kept apart from settings_file.cpp
// so that programs (and tests) that bring their own DataProtection never pull in the
// system backend.
#include "config/settings_file.h"

namespace koru {

Settings load_settings() { return load_settings(system_data_protection()); }

Status save_settings(const Settings& settings) { return save_settings(settings, system_data_protection()); }

}  // namespace koru
