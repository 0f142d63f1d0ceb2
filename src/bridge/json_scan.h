// The page bridge's JSON text scanner: small, allocation-light lookups over texts that the page
// and the host send, and the escaping of strings the module writes. Every function works on the
// given view only and never reads past its end, whatever the input (unterminated strings,
// unbalanced brackets, NUL bytes, invalid UTF-8). Any thread (pure functions).
//
// Two lookups exist and the choice per field is part of the page protocol:
//  - ReadJsonMember: a member of the top-level object only ("type", "request_id", "cmd", "body");
//  - FindJsonValue: the loose lookup, anywhere in the text ("page_ms", "text", "enabled",
//    "interval_ms", and every field of host messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace reder::bridge {

// Top-level lookup. The text (after white space) must begin with '{'; its members are walked in
// order and the raw value text of the first member whose raw key has exactly the bytes of `key`
// is returned (a view into `text`). Keys are compared undecoded. A string value ends after its
// closing quote, an object or array after the bracket that brings the nesting count back to zero
// (brackets inside strings ignored, pairs not checked), any other value at the first white space,
// ',', '}' or ']' (or the end of the text) and must not be empty. Anything malformed before the
// member is found ends the lookup as not found.
std::optional<std::string_view> ReadJsonMember(std::string_view text, std::string_view key);

// The same lookup for several keys in one walk: values[i] receives what ReadJsonMember(text,
// keys[i]) would return. `values` has keys.size() entries.
void ReadJsonMembers(std::string_view text, std::span<const std::string_view> keys,
                     std::optional<std::string_view> *values);

// A decoded view of a raw string value as ReadJsonMember returns it: the text between the quotes
// when it holds no escape (no copy), else the decoded text in `storage`. nullopt when
// DecodeJsonString fails.
std::optional<std::string_view> DecodeJsonStringView(std::string_view raw, std::string &storage);

// Loose lookup: the first occurrence of the quoted key whose preceding non-white-space character
// is '{' or ',' (or that starts the text); skips spaces, tabs, CR, LF and ':' after it and returns
// the offset of the value (which may equal text.size() when nothing follows). Nested objects are
// searched too.
std::optional<size_t> FindJsonValue(std::string_view text, std::string_view key);

// Decodes the JSON string that begins at `pos` into UTF-8. false when the value is not a string,
// has an unknown escape or a bad hex digit, or no closing quote. A high surrogate followed by a
// low one forms one code point; any other surrogate becomes U+FFFD. Bytes other than escapes are
// copied unchanged. On failure `out` is left empty.
bool DecodeJsonString(std::string_view text, size_t pos, std::string &out);

// The string's content escaped for a JSON text (without the surrounding quotes): \b \t \n \f \r
// " and \ as two-character escapes, other bytes below 0x20 as \u00xx (lower-case hex), every
// other byte unchanged.
std::string EscapeJsonString(std::string_view text);
void AppendEscapedJsonString(std::string &out, std::string_view text);

// true when the text is exactly one JSON text as RFC 8259 defines it: one value with optional
// white space (space, tab, LF, CR) around it; strings without raw bytes below 0x20 and with only
// the defined escapes; numbers without leading zeros, '+' or a bare '.'; no comments, no trailing
// commas. Bytes of 0x80 and above are taken as they are. Any nesting depth; no recursion.
bool IsJsonText(std::string_view text);

// Number reading of the loose fields, from the value position FindJsonValue returned (nullopt or
// the end of the text when absent).
//  - A signed 64-bit decimal when the value begins with '+', '-' or a digit (leading digits only,
//    saturating at the int64 range); nullopt otherwise.
std::optional<int64_t> ReadJsonInteger(std::string_view text, std::optional<size_t> pos);
//  - page_ms: the integer above, 0 when the value is not numeric or absent.
int64_t ReadPageMs(std::string_view text, std::optional<size_t> pos);
//  - enabled: "true" -> true, "false" -> false, a number -> non-zero; nullopt (keep the current
//    setting) for anything else or absence.
std::optional<bool> ReadEnabledFlag(std::string_view text, std::optional<size_t> pos);
//  - interval_ms: true counts as 1, false as 0, a number as itself, then ClampHeartbeatMs;
//    nullopt (keep the current interval) for anything else or absence.
std::optional<uint64_t> ReadIntervalMs(std::string_view text, std::optional<size_t> pos);
// c <= 0 -> 1000; 1..99 -> 100; 100..60000 -> c; above 60000 -> 60000.
uint64_t ClampHeartbeatMs(int64_t c);

// Boolean read the loose way (host "visible" / "enabled" fields): absent or "true..." -> true,
// "false..." -> false, a sign or digit -> integer != 0, anything else (a quoted string too) -> true.
bool ReadLooseBool(std::string_view text, std::optional<size_t> pos);

}  // namespace reder::bridge
