// The record of calls a reference library received: one text line per call, process-wide, with
// a wait for a line that starts with a prefix. Each library keeps its own journal.
//
// Threads: any thread may add, read or wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vox_sim {

// Adds one line (the oldest lines go once 4096 are kept, so a long demo stays bounded).
void journal_add(std::string line);
// The control table's take_calls: every line followed by '\n'.
size_t journal_take(char *buf, size_t cap, bool clear);
bool journal_wait(const std::string &prefix, uint32_t timeout_ms);
size_t journal_count(const std::string &prefix);
void journal_clear();

// "null" for a null pointer, else the text.
inline std::string text_or_null(const char *s) { return s ? std::string(s) : std::string("null"); }

}  // namespace vox_sim
