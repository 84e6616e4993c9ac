// Where the program lives and where per-user settings go.
#pragma once

#include <string>

namespace KALDO::Platform {

// Full path of the running executable (links resolved), never cut; empty
// when it cannot be read.
std::string executablePath();

// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is usable.
std::string applicationDataFolder();

}  // namespace KALDO::Platform
