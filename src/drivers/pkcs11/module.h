// Where the PKCS#11 module library lies, and the quoting of its path in the
// configuration texts handed to other programs.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::drivers::pkcs11 {

// The module's file name on this platform.
inline constexpr std::string_view kModuleFileName = "libtolvane-pkcs11.so";
// The build command that makes the module in a source tree.
inline constexpr std::string_view kModuleBuildCommand = "cmake --build build --target tolvane_pkcs11";

// TOLVANE_PKCS11_LIB when it is not empty, unchecked; else the first file (not a
// folder) of: beside the executable, its lib/ folder, the lib/ folder beside the
// executable's folder; when none exists, the first of these.
std::string ModulePath();

// `s` unchanged when it holds no blank, tab, double or single quote; else in
// double quotes with every double quote escaped by a backslash. For the
// configuration files that take such a value (pkcs11.cfg, ssh_config).
std::string QuoteArg(std::string_view s);

// Backslashes to forward slashes.
std::string ConfigFilePath(std::string_view path);

}  // namespace tolvane::drivers::pkcs11
