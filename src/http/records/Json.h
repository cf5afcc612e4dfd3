#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "common/Error.h"
#include "http/records/AuthRequest.h"
#include "http/records/TokenMeta.h"

namespace corvane {

// Reading of request bodies. The first JSON value of `data` is read; bytes
// after it are not looked at. Keys match exactly, else ignoring ASCII case;
// unknown keys are skipped; of repeated keys the last one wins. Types are
// strict: integers only as whole-number literals within 64 bits, booleans only
// as true or false, texts only as strings, times only as RFC 3339 strings.
// A body of JSON null succeeds and leaves `target` empty, so callers must
// check for an absent record. On failure `target` is left as it was.
Error UnmarshalJSON(std::string_view data, std::shared_ptr<TokenMeta>& target);
Error UnmarshalJSON(std::string_view data, std::shared_ptr<AuthRequest>& target);

/// The text of every JSON reply body: two blanks of indent per level, HTML-safe
/// string escapes, no line break at the end; JSON null is "null". Fails only
/// for numbers that JSON cannot express.
Result<std::string> MarshalJSON(const boost::json::value& value);

}  // namespace corvane
