// A token record as the backend posts it: read, written back, and read and
// written once more. A record's JSON must be stable: what the relay writes
// reads back to a record that writes the same text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "http/records/Json.h"
#include "http/records/TokenMeta.h"

namespace {

std::string written(const corvane::TokenMeta& meta) {
  auto [text, error] = corvane::MarshalJSON(meta.toJson());
  // Records hold integers, texts and booleans only: nothing JSON cannot express.
  FUZZ_CHECK(!error);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto untouched = std::make_shared<corvane::TokenMeta>();
  std::shared_ptr<corvane::TokenMeta> meta = untouched;
  if (const corvane::Error error = corvane::UnmarshalJSON(corvane::fuzz::asText(data, size), meta)) {
    FUZZ_CHECK(!error.message().empty());
    FUZZ_CHECK(meta == untouched);  // a refused body leaves the target as it was
    return 0;
  }
  if (!meta) {
    return 0;  // a JSON null body
  }
  const std::string first = written(*meta);

  std::shared_ptr<corvane::TokenMeta> again;
  const corvane::Error error = corvane::UnmarshalJSON(first, again);
  if (error) {
    std::fprintf(stderr, "written record does not read back: %s\n%s\n", error.message().c_str(), first.c_str());
  }
  FUZZ_CHECK(!error && again != nullptr);
  const std::string second = written(*again);
  if (second != first) {
    std::fprintf(stderr, "first written:\n%s\nwritten again:\n%s\n", first.c_str(), second.c_str());
  }
  FUZZ_CHECK(second == first);
  return 0;
}
