// The page bridge's JSON text scanner: small, allocation-light lookups over texts that the page
// and the host send. Every function works on the given view only and never reads past its end,
// whatever the input. Any thread (pure functions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace reder::bridge {

// Loose lookup: the first occurrence of the quoted key whose preceding non-white-space character
// is '{' or ',' (or that starts the text); skips spaces, tabs, CR, LF and ':' after it and returns
// the offset of the value (which may equal text.size() when nothing follows). Nested objects are
// searched too.
std::optional<size_t> FindJsonValue(std::string_view text, std::string_view key);

// Decodes the JSON string that begins at `pos` into UTF-8. false when the value is not a string,
// has a bad escape or hex digit, or no closing quote. Lone surrogates become U+FFFD.
bool DecodeJsonString(std::string_view text, size_t pos, std::string &out);

// Boolean read the loose way (host "visible" / "enabled" fields): absent or "true..." -> true,
// "false..." -> false, a sign or digit -> integer != 0, anything else (a quoted string too) -> true.
bool ReadLooseBool(std::string_view text, std::optional<size_t> pos);

}  // namespace reder::bridge
