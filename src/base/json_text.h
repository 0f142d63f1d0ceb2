// Reading JSON text with JsonCpp, the one way every layer does it.
//
// JsonCpp's reader throws when the text nests deeper than its limit (1000 levels) and may throw
// on other inputs it cannot handle. Text from the backend, the page or a local file reaches the
// reader from HTTP completions and tasks on the main thread, where an exception would skip the
// caller's own failure path. ParseJsonText never throws: any such text is a parse failure like
// any other malformed text. Pure function; any thread.
#pragma once

#include <json/json.h>

#include <string_view>

namespace nimbo::json {

// Parses `text` the lenient way the module reads JSON (Json::Reader with its default features:
// comments allowed, any value as root, anything after the first value ignored). On success `out`
// holds the value; on failure (empty text, malformed text, nesting deeper than the reader's
// limit) returns false and leaves `out` unchanged. `collect_comments` keeps comments on the
// values, as Json::Reader's flag of that name does.
bool ParseJsonText(std::string_view text, Json::Value &out, bool collect_comments = false) noexcept;

}  // namespace nimbo::json
