// Module directory (module-wide, any thread reads a copy), the local cache directory, and the
// path helpers the module applies to host paths. Where the voice runtime lives and how its engine
// is loaded: voice/voice_runtime.h.
//
// Threads: every function may run on any thread. The module directory and the cache directory
// are each kept under a mutex of their own; readers get a copy.
#pragma once

#include <string>

namespace nimbo::paths {

// Stores the module directory; trailing "\" or "/" are removed, never beyond the root.
void SetModuleDir(const std::u16string &dir);
std::u16string GetModuleDir();

void SetCacheDir(const std::u16string &dir);
std::u16string GetCacheDir();

// Parent path as the module handles host paths: the last element and the separators before it
// are removed, never the root ("C:\", "/"); a trailing separator counts as an empty last
// element, so "a\b\" gives "a\b". Empty when there is no separator.
std::u16string ParentPath(const std::u16string &path);
// a + separator + b, with the separator style of `a` ("\" when it holds one, else "/").
std::u16string JoinPath(const std::u16string &a, const std::u16string &b);

}  // namespace nimbo::paths
