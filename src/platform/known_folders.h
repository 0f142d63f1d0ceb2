// Per-user folders and whole-file writes. Any thread. Paths are UTF-8.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbo::platform {

// The roaming application data folder (CSIDL_APPDATA). Here: $XDG_CONFIG_HOME, else
// $HOME/.config (both read at every call, so a test process can redirect them). Empty when
// neither is set.
std::string roaming_app_data_dir();

// Joins folder and relative parts with the local separator ('/' here, '\' on Windows); either
// separator in `rel` becomes the local one.
std::string join_path(std::string_view dir, std::string_view rel);

// SHCreateDirectoryExW: creates the folder and its parents. true when it exists afterwards.
bool create_directories(const std::string &dir);

// Reads a whole regular file of at most `max_bytes` bytes (CreateFileW + GetFileSizeEx +
// ReadFile). Never throws. A folder, device or other non-regular file is `failed`; a file larger
// than the cap is `too_large` and nothing of it is read. `out` holds the content only on `ok`.
enum class read_result { ok, not_found, too_large, failed };
read_result read_file(const std::string &path, size_t max_bytes, std::string &out) noexcept;

// Replaces the file's content so that a reader (or a later run after a crash at any moment) sees
// either the old content or the new one, never a mix: the text goes into a temporary file in the
// same folder, is flushed to disk, and is renamed over the old file. false on any failure (the
// old file is then untouched and the temporary file removed).
bool write_file_replace(const std::string &path, std::string_view content);

}  // namespace nimbo::platform
