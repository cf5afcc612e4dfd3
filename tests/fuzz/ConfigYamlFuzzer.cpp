// A configuration file in YAML ("*.yaml"), read and validated as at start.
#include <cstddef>
#include <cstdint>

#include "ConfigFileFuzzing.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::loadConfigFile(corvane::fuzz::asText(data, size), "yaml");
  return 0;
}
