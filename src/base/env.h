// Environment variables, the "true value" rule of switches, and the user's home
// and configuration folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base {

// The variable's value, or nothing when it is unset.
std::optional<std::string> LookupEnv(std::string_view name);
// The value ("" when unset).
std::string Getenv(std::string_view name);
// The value with surrounding white space removed ("" when unset).
std::string GetenvTrimmed(std::string_view name);

// A switch holds a true value unless it is empty, "0", "no", "off" or "false"
// (trimmed, any case).
bool IsTrueValue(std::string_view value);
bool EnvTrue(std::string_view name);

// $HOME, else the password database entry of the current user.
Result<std::string> UserHomeDir();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::string> UserConfigDir();

}  // namespace tolvane::base
