#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/Error.h"

namespace corvane {

/// Writes a JSON value in the layout of every reply body: two blanks of indent
/// per level, each member and item on a line of its own, "{}" and "[]" for
/// empty containers, one blank after a colon, no line break at the end.
/// Strings are escaped so that the text is also safe inside HTML.
class JsonIndentWriter {
 public:
  /// Fails only for a number that JSON cannot express (NaN, infinity).
  static Result<std::string> write(const boost::json::value& value);

 private:
  std::string out_;
  Error error_;

  void value(const boost::json::value& value, std::size_t depth);
  void object(const boost::json::object& object, std::size_t depth);
  void array(const boost::json::array& array, std::size_t depth);
  void string(std::string_view text);
  void real(double number);
  void newLine(std::size_t depth);
};

}  // namespace corvane
