#pragma once

#include <string_view>

namespace corvane::fuzz {

/// Loads `bytes` as a configuration file named "*.<extension>", through
/// ConfigReader and LoadConfig as the relay does at start, and checks what a
/// refused file and a loaded configuration promise. Aborts on a broken promise.
void loadConfigFile(std::string_view bytes, std::string_view extension);

}  // namespace corvane::fuzz
