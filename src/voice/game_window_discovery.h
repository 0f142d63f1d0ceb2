// Game window discovery: the game's main window among the top-level windows of the processes
// that descend from the game's root process.
//
// `resolve_game_window` is a pure function over a process list and a window list, so that every
// rule can be checked over constructed trees and desktops; `resolve_game_window_handle` takes both
// from the platform layer (process snapshot, desktop enumeration). Diagnostic lines go to a sink
// as plain text; snapshot_mgr writes them to the log.
//
// Threads: any thread. The wrapper's memory of the last root it diagnosed as missing is one
// process-wide atomic; in practice only the main thread resolves (snapshot_mgr's binding).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace nimbo::voice {

struct discovery_process {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    std::string exe;  // executable base name; may be empty
};

struct discovery_window {
    platform::window_handle hwnd = 0;
    uint32_t pid = 0;
    platform::window_handle owner = 0;  // 0 = no owner window
    bool visible = false;
    platform::rect32 rect;  // window rectangle, screen coordinates
    std::string class_name;
};

struct discovery_input {
    bool snapshot_ok = true;                   // false: no snapshot could be taken
    std::vector<discovery_process> processes;  // in snapshot order
    std::vector<discovery_window> windows;     // top-level windows in Z order (EnumWindows)
    // Whether a window still exists when it is tested (IsWindow); null: every listed one does.
    std::function<bool(platform::window_handle)> window_exists;
    // Whether a process can be opened for limited query, and its image path ("" when unreadable);
    // null: not alive, no image.
    std::function<bool(uint32_t)> process_alive;
    std::function<std::string(uint32_t)> image_path;
};

struct discovery_result {
    platform::window_handle hwnd = 0;  // 0 when no window qualified
    uint32_t owner_pid = 0;            // the process that owns the window
    int64_t area = 0;
    std::string class_name;
    std::vector<uint32_t> tree;        // the processes searched, breadth first from the root
};

using discovery_sink = std::function<void(const std::string &line)>;

// A window handle as Windows' "%p" prints it: 16 upper-case hexadecimal digits.
std::string format_window_handle(platform::window_handle h);

// Smallest area a game window has (640 x 480).
inline constexpr int64_t kMinGameWindowArea = 640 * 480;

// The processes searched: the root, then breadth first every process whose parent is already
// listed, in snapshot order. A parent chain that leads back into the list (process ids reused)
// is cut: each process is listed once.
std::vector<uint32_t> build_process_tree(uint32_t root_pid, const std::vector<discovery_process> &processes);

// The game window of the tree under `root_pid` (two passes: windows without an owner, then all).
// Writes the diagnostic lines to `sink` when a window was found, or when the root is missing from
// the snapshot and differs from `last_missing_root` (which it then becomes).
discovery_result resolve_game_window(uint32_t root_pid, const discovery_input &in, uint32_t &last_missing_root,
                                     const discovery_sink &sink);

// The same over this machine's processes and desktop.
discovery_result resolve_game_window_handle(uint32_t root_pid, const discovery_sink &sink);

}  // namespace nimbo::voice
