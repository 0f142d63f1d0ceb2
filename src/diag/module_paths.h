// Module directory (module-wide, any thread reads a copy) and the local cache directory.
#pragma once

#include <string>

namespace nimbo::paths {

// Stores the module directory; trailing "\" or "/" are removed, never beyond the root.
void SetModuleDir(const std::u16string &dir);
std::u16string GetModuleDir();

void SetCacheDir(const std::u16string &dir);
std::u16string GetCacheDir();

// Parent path exactly as the module handles host paths: everything before the last separator
// ("\" or "/"); a trailing separator counts as an empty last element. Empty when there is none.
std::u16string ParentPath(const std::u16string &path);
// a + separator + b, with the separator style of `a` ("\" when it holds one, else "/").
std::u16string JoinPath(const std::u16string &a, const std::u16string &b);

}  // namespace nimbo::paths
