/*
 * Finds a game's main window by walking the process tree under a root pid and picking the largest
 * qualifying top-level window among those processes. resolve_game_window builds the tree breadth
 * first from the snapshot. It runs run_pass first over windows without an owner window and, only
 * if that finds nothing, over all windows. It then decides whether to send diagnostic lines to the
 * sink. resolve_game_window_handle fills a discovery_input from the platform's process snapshot
 * and window enumeration, and carries the last missing root across calls in a process-wide atomic.
 */
#include "voice/game_window_discovery.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "platform/process.h"
#include "platform/process_image.h"

namespace nimbo::voice {
namespace {

// Caps the parent links the owner-chain line follows, so a loop of reused process ids still ends;
// hitting the cap prints the current pid as missing.
constexpr int kOwnerChainSteps = 16;

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

using process_map = std::unordered_map<uint32_t, const discovery_process *>;

// The map holds pointers into `processes`, so it is valid only while that vector lives unchanged.
process_map index_processes(const std::vector<discovery_process> &processes) {
    process_map m;
    m.reserve(processes.size());
    for (const auto &p : processes) m.emplace(p.pid, &p);  // a repeated id keeps its first entry
    return m;
}

// One pass: for each process in list order its largest visible window (a larger area replaces,
// an equal one does not); that window is a candidate when it still exists, is large enough and
// is neither the overlay's nor the helper's. The largest candidate wins; on equal areas the
// earlier process.
discovery_result run_pass(const std::vector<uint32_t> &tree, const discovery_input &in, bool include_owned) {
    discovery_result best;
    for (uint32_t pid : tree) {
        const discovery_window *largest = nullptr;
        // Because largest_area starts at 0, a window is kept only when its area is positive and
        // strictly larger.
        int64_t largest_area = 0;
        for (const auto &w : in.windows) {
            if (w.pid != pid || !w.visible) continue;
            if (!include_owned && w.owner != 0) continue;
            const int64_t width = w.rect.width(), height = w.rect.height();
            if (width <= 0 || height <= 0) continue;
            // The product is taken in 64 bits; e.g. 1920 x 1080 gives 2073600, well above
            // kMinGameWindowArea (307200).
            const int64_t area = width * height;
            if (area > largest_area) {
                largest = &w;
                largest_area = area;
            }
        }
        if (!largest) continue;
        // These checks apply only to the process's single largest window: if it fails, that
        // process gives no candidate, even when a smaller window of it would qualify.
        if (in.window_exists && !in.window_exists(largest->hwnd)) continue;
        if (largest_area < kMinGameWindowArea) continue;
        if (largest->class_name == "TWINCONTROL" || starts_with(largest->class_name, "RIRadiz")) continue;
        // best.area starts at 0, so any surviving candidate replaces the empty result, and the
        // strict comparison keeps the earlier process on a tie.
        if (largest_area > best.area) {
            best.hwnd = largest->hwnd;
            best.owner_pid = pid;
            best.area = largest_area;
            best.class_name = largest->class_name;
        }
    }
    return best;
}

// Sends up to four lines: the root's status, the searched tree, the owner's parent chain when an
// owner pid is set, and the chosen window when one was found. Lines built in the 2048-byte buffer
// are cut at 2047 characters; the tree and chain lines are strings and are not cut.
void write_diagnostics(uint32_t root_pid, const discovery_input &in, const process_map &procs,
                       const discovery_result &r, const discovery_sink &sink) {
    char line[2048];
    const auto root_it = procs.find(root_pid);
    const bool in_snapshot = root_it != procs.end();
    const bool alive = in.process_alive && in.process_alive(root_pid);
    const uint32_t root_ppid = in_snapshot ? root_it->second->ppid : 0;
    const std::string exe = in_snapshot && !root_it->second->exe.empty() ? root_it->second->exe : "(unknown)";
    // A null image_path callback and an empty result both print as (n/a).
    std::string image = in.image_path ? in.image_path(root_pid) : std::string();
    if (image.empty()) image = "(n/a)";
    std::snprintf(line, sizeof(line), "launch_root_diag: root_pid=%u, alive=%d, in_snapshot=%d, ppid=%u, exe=%s, image=%s",
                  root_pid, alive ? 1 : 0, in_snapshot ? 1 : 0, root_ppid, exe.c_str(), image.c_str());
    sink(line);
    if (!in_snapshot) {
        std::snprintf(line, sizeof(line),
                      "launch_root_diag: root process not in snapshot (likely exited); tree pids collected via live "
                      "children still referencing ppid=%u",
                      root_pid);
        sink(line);
    }

    std::string tree = "launch_tree_diag: root_pid=" + std::to_string(root_pid) + ", count=" +
                       std::to_string(r.tree.size()) + " [";
    for (size_t i = 0; i < r.tree.size(); ++i) {
        if (i) tree += "; ";
        const uint32_t pid = r.tree[i];
        const auto it = procs.find(pid);
        if (it == procs.end()) {
            tree += std::to_string(pid) + ":missing";
        } else {
            tree += std::to_string(pid) + ":" + it->second->exe + "(ppid=" + std::to_string(it->second->ppid) + ")";
        }
    }
    tree += "]";
    sink(tree);

    if (r.owner_pid != 0) {
        std::string chain = "owner_chain_diag: owner_pid=" + std::to_string(r.owner_pid);
        uint32_t cur = r.owner_pid;
        // Follows ppid links from the owner toward the root; e.g. owner 300 (ppid 200), whose
        // parent 200 has ppid 100 = root, gives "-> 300:a(ppid=200) -> 200:b(ppid=100) ->
        // root(100)".
        for (int step = 0;; ++step) {
            if (step == kOwnerChainSteps) {
                chain += " -> " + std::to_string(cur) + ":missing";
                break;
            }
            const auto it = procs.find(cur);
            if (it == procs.end()) {
                chain += " -> " + std::to_string(cur) + ":missing";
                break;
            }
            const uint32_t parent = it->second->ppid;
            chain += " -> " + std::to_string(cur) + ":" + it->second->exe + "(ppid=" + std::to_string(parent) + ")";
            if (parent == root_pid) {
                chain += " -> root(" + std::to_string(root_pid) + ")";
                break;
            }
            // A ppid of 0 or a self-parented process ends the chain here instead of looping until
            // kOwnerChainSteps.
            if (parent == 0 || parent == cur) {
                chain += " -> " + std::to_string(parent) + ":missing";
                break;
            }
            cur = parent;
        }
        sink(chain);
    }

    if (r.hwnd != 0) {
        std::snprintf(line, sizeof(line), "window_diag: hwnd=0x%s, class=%s, owner_pid=%u", format_window_handle(r.hwnd).c_str(),
                      r.class_name.c_str(), r.owner_pid);
        sink(line);
    }
}

}  // namespace

std::string format_window_handle(platform::window_handle h) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%016" PRIX64, static_cast<uint64_t>(h));
    return buf;
}

// The list doubles as the queue: index i moves forward while children are appended, so each
// generation is scanned after the one before it. Each listed pid costs one full pass over
// processes.
std::vector<uint32_t> build_process_tree(uint32_t root_pid, const std::vector<discovery_process> &processes) {
    std::vector<uint32_t> list{root_pid};
    std::unordered_set<uint32_t> listed{root_pid};
    for (size_t i = 0; i < list.size(); ++i) {
        const uint32_t parent = list[i];
        for (const auto &p : processes) {
            if (p.ppid != parent || listed.count(p.pid)) continue;
            listed.insert(p.pid);
            list.push_back(p.pid);
        }
    }
    return list;
}

discovery_result resolve_game_window(uint32_t root_pid, const discovery_input &in, uint32_t &last_missing_root,
                                     const discovery_sink &sink) {
    // Without a snapshot the process list counts as empty: the tree is just the root, and the root
    // counts as missing.
    static const std::vector<discovery_process> kNone;
    const std::vector<discovery_process> &processes = in.snapshot_ok ? in.processes : kNone;
    const process_map procs = index_processes(processes);
    const std::vector<uint32_t> tree = in.snapshot_ok ? build_process_tree(root_pid, processes)
                                                      : std::vector<uint32_t>{root_pid};

    discovery_result r = run_pass(tree, in, false);
    if (r.hwnd == 0) r = run_pass(tree, in, true);
    r.tree = tree;

    // A missing root is reported once per distinct pid. last_missing_root is not cleared when that
    // root shows up again, so the same pid going missing again stays silent unless a window is
    // found.
    const bool root_missing = procs.find(root_pid) == procs.end();
    bool diagnose = r.hwnd != 0;
    if (root_missing && root_pid != last_missing_root) {
        last_missing_root = root_pid;
        diagnose = true;
    }
    if (diagnose && sink) write_diagnostics(root_pid, in, procs, r, sink);
    return r;
}

discovery_result resolve_game_window_handle(uint32_t root_pid, const discovery_sink &sink) {
    static std::atomic<uint32_t> last_missing_root{0};
    discovery_input in;
    std::vector<platform::process_entry> snapshot;
    uint32_t err = 0;
    in.snapshot_ok = platform::snapshot_processes(snapshot, err);
    in.processes.reserve(snapshot.size());
    for (auto &p : snapshot) in.processes.push_back({p.pid, p.parent_pid, std::move(p.exe_name)});
    platform::for_each_top_level_window([&](const platform::window_info &w) {
        in.windows.push_back({w.hwnd, w.pid, w.owner, w.visible, w.window_rect, w.class_name});
        return true;
    });
    // Existence is tested live when run_pass reaches the window, so a window enumerated above that
    // has since closed is dropped.
    in.window_exists = [](platform::window_handle h) {
        platform::window_info info;
        return platform::get_window_info(h, info);
    };
    in.process_alive = [](uint32_t pid) { return platform::process_exists(pid); };
    in.image_path = [](uint32_t pid) { return platform::process_image_path(pid); };
    uint32_t last = last_missing_root.load();
    discovery_result r = resolve_game_window(root_pid, in, last, sink);
    last_missing_root.store(last);
    return r;
}

}  // namespace nimbo::voice
