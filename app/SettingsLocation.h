// Where the per-user settings file lives: the file "setting.inf" beside the
// executable names a folder inside the user's configuration folder.
#pragma once

#include <string>

// Folder name used when "setting.inf" cannot be loaded.
inline constexpr const char* kDefaultSettingsName = "Sorvane Quillon";

// "setting.inf" in the folder of the running executable; the bare name
// (relative to the current directory) when the executable's path is unknown.
std::string settingInfPath();

// The folder name that the "setting.inf" at the given path names: its Name,
// empty when the file loads without one, the default name when it does not load.
std::string settingsFolderName(const std::string& settingInf);

// configFolder "/" name "/quillonclientgui_setting.inf"; empty for an empty
// name, which means the program keeps no settings.
std::string settingsPathFor(const std::string& configFolder, const std::string& name);

// The whole rule for this program: executable folder and environment.
std::string programSettingsPath();
