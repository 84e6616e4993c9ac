// Where the per-user settings file lives.
#include "SettingsLocation.h"

#include "IniFile.h"

std::string settingInfPath() {
    std::string path = KALDO::executablePathUtf8();
    KALDO::stripFileName(path);   // a path without a folder stays as it is
    return path + "setting.inf";
}

std::string settingsFolderName(const std::string& settingInf) {
    KALDO::IniFile ini;
    if (!ini.load(settingInf, 0))
        return kDefaultSettingsName;
    return ini.get("Name");
}

std::string settingsPathFor(const std::string& configFolder, const std::string& name) {
    if (name.empty())
        return std::string();
    return configFolder + "/" + name + "/quillonclientgui_setting.inf";
}

std::string programSettingsPath() {
    return settingsPathFor(KALDO::applicationDataFolderUtf8(), settingsFolderName(settingInfPath()));
}
