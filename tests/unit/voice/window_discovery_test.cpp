// Game window discovery over constructed process trees and desktops, its diagnostic lines, and
// the platform wrapper over this machine's processes and the desktop stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "link_test_util.h"
#include "platform/process.h"
#include "platform/process_image.h"
#include "voice/game_window_discovery.h"
#include "vt_desktop.h"

// `environ` gives `posix_spawnp` this process's environment for the child.
extern char **environ;

namespace {

using nimbo::voice::build_process_tree;
using nimbo::voice::discovery_input;
using nimbo::voice::discovery_process;
using nimbo::voice::discovery_result;
using nimbo::voice::discovery_window;
using nimbo::voice::resolve_game_window;

// Builds a window whose rectangle starts at (100, 50) and measures w by h, so its area is w*h. By
// default it is of class GameWnd, unowned and visible.
discovery_window win(uint64_t hwnd, uint32_t pid, int32_t w, int32_t h, std::string cls = "GameWnd",
                     uint64_t owner = 0, bool visible = true) {
    discovery_window d;
    d.hwnd = hwnd;
    d.pid = pid;
    d.owner = owner;
    d.visible = visible;
    d.rect = {100, 50, 100 + w, 50 + h};
    d.class_name = std::move(cls);
    return d;
}

// Describes one scenario: the root pid, the snapshot, the windows in Z order, the handles that
// vanish, and the expected window and owner. An `hwnd` of 0 expects no window, and `snapshot_ok`
// defaults to true.
struct resolve_case {
    const char *name;
    uint32_t root;
    std::vector<discovery_process> processes;
    std::vector<discovery_window> windows;  // Z order
    std::set<uint64_t> destroyed;           // gone by the time they are tested
    uint64_t hwnd;                          // expected; 0 = none
    uint32_t owner_pid;
    bool snapshot_ok = true;
};

TEST(WindowDiscovery, ChoosesTheGameWindowByTheRules) {
    // The tree is init(1), then launcher 100, then its children game 101 and helper 102, which is
    // the tree searched from root 100.
    const std::vector<discovery_process> family = {
        {1, 0, "init"}, {100, 1, "launcher.exe"}, {101, 100, "game.exe"}, {102, 100, "helper.exe"}};
    // Area thresholds here: 640x480 is 307200 and meets the minimum, 639x480 is 306720 and 600x400
    // is 240000. In the equal-area case the snapshot lists 102 before 101, so 102 comes earlier in
    // the tree and wins.
    const resolve_case cases[] = {
        {"the root's own window", 100, family, {win(1, 100, 1280, 720)}, {}, 1, 100},
        {"a window outside the tree is never chosen", 100, family, {win(1, 1, 1920, 1080)}, {}, 0, 0},
        {"a game whose only large window is owned is found in the second pass", 100, family,
         {win(1, 101, 1280, 720, "GameWnd", 77), win(2, 101, 320, 200)}, {}, 1, 101},
        {"an unowned window ends the search before a larger owned one is seen", 100, family,
         {win(1, 100, 1920, 1080, "GameWnd", 77), win(2, 101, 800, 600)}, {}, 2, 101},
        {"the larger area wins across processes", 100, family,
         {win(1, 100, 800, 600), win(2, 102, 1280, 720)}, {}, 2, 102},
        {"equal areas: the earlier process in the tree wins, not the window earlier in Z order", 100,
         {{100, 1, "launcher.exe"}, {102, 100, "b.exe"}, {101, 100, "a.exe"}},
         {win(1, 101, 1024, 768), win(2, 102, 1024, 768)}, {}, 2, 102},
        {"equal areas inside one process: the first enumerated stays", 100, family,
         {win(3, 100, 800, 600), win(4, 100, 600, 800)}, {}, 3, 100},
        {"TWINCONTROL is never chosen and the smaller window of its process is not tried", 100, family,
         {win(1, 100, 1920, 1080, "TWINCONTROL"), win(2, 100, 1280, 720)}, {}, 0, 0},
        {"TWINCONTROL in the root leaves the child's window", 100, family,
         {win(1, 100, 1920, 1080, "TWINCONTROL"), win(2, 101, 800, 600)}, {}, 2, 101},
        {"a class beginning with RIRadiz is never chosen", 100, family,
         {win(1, 100, 1920, 1080, "RIRadizMainWnd"), win(2, 101, 1024, 768, "UnityWndClass")}, {}, 2, 101},
        {"RIRadiz elsewhere in the class name does not matter", 100, family,
         {win(1, 100, 1024, 768, "XRIRadiz")}, {}, 1, 100},
        {"639x480 is below the minimum area", 100, family, {win(1, 100, 639, 480)}, {}, 0, 0},
        {"640x480 is the minimum area", 100, family, {win(1, 100, 640, 480)}, {}, 1, 100},
        {"600x400 is below the minimum area", 100, family, {win(1, 100, 600, 400)}, {}, 0, 0},
        {"an invisible window is not the largest", 100, family,
         {win(1, 100, 1920, 1080, "GameWnd", 0, false), win(2, 100, 800, 600)}, {}, 2, 100},
        {"a window without height is not the largest", 100, family,
         {win(1, 100, 1920, 0), win(2, 100, 800, 600)}, {}, 2, 100},
        {"a window destroyed before its test is not chosen, nor is its process's smaller one", 100, family,
         {win(1, 100, 1920, 1080), win(2, 100, 800, 600)}, {1}, 0, 0},
        {"a root that exited: its children still referencing it are searched", 100,
         {{1, 0, "init"}, {101, 100, "game.exe"}, {103, 101, "render.exe"}},
         {win(1, 103, 1280, 720)}, {}, 1, 103},
        {"without a snapshot only the root is searched", 100, family,
         {win(1, 101, 1920, 1080), win(2, 100, 800, 600)}, {}, 2, 100, false},
        {"a parent chain back into the list (reused ids) ends the walk", 100,
         {{100, 101, "launcher.exe"}, {101, 100, "game.exe"}}, {win(1, 101, 1280, 720)}, {}, 1, 101},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        discovery_input in;
        in.snapshot_ok = c.snapshot_ok;
        in.processes = c.processes;
        in.windows = c.windows;
        const std::set<uint64_t> destroyed = c.destroyed;
        // `window_exists` answers false only for handles listed in `destroyed`. The lambda holds
        // its own copy of the set.
        in.window_exists = [destroyed](uint64_t h) { return destroyed.count(h) == 0; };
        // Each case starts with `last_missing` at 0, and a null callback writes no diagnostic
        // lines.
        uint32_t last_missing = 0;
        const discovery_result r = resolve_game_window(c.root, in, last_missing, nullptr);
        EXPECT_EQ(r.hwnd, c.hwnd);
        EXPECT_EQ(r.owner_pid, c.owner_pid);
        if (c.hwnd) {
            // Any chosen window must have at least the minimum area.
            EXPECT_GE(r.area, nimbo::voice::kMinGameWindowArea);
        }
    }
}

// For root 10 the search first takes its children in snapshot order (12, 11), then their children
// (21 of 12, then 20 of 11), giving {10, 12, 11, 21, 20}. In loops each pid appears once, and a
// root absent from the snapshot is still listed first.
TEST(WindowDiscovery, TreeIsBreadthFirstInSnapshotOrderAndCutWhereItLoops) {
    struct tree_case {
        const char *name;
        uint32_t root;
        std::vector<discovery_process> processes;
        std::vector<uint32_t> tree;
    } cases[] = {
        {"breadth first, children in snapshot order", 10,
         {{12, 10, "b"}, {20, 11, "c"}, {11, 10, "a"}, {21, 12, "d"}, {10, 1, "root"}}, {10, 12, 11, 21, 20}},
        {"a cycle through the root (reused ids)", 10, {{10, 11, "root"}, {11, 10, "a"}}, {10, 11}},
        {"a cycle below the root", 10, {{11, 10, "a"}, {12, 11, "b"}, {11, 12, "a again"}}, {10, 11, 12}},
        {"a process that is its own parent", 0, {{0, 0, "idle"}, {4, 0, "system"}}, {0, 4}},
        {"a root missing from the snapshot", 10, {{11, 10, "a"}}, {10, 11}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_process_tree(c.root, c.processes), c.tree);
    }
}

struct diag_run {
    std::vector<std::string> lines;
    discovery_result r;
};

// Collects the diagnostic lines in order. `last_missing` is passed by reference so that
// consecutive calls share it.
diag_run run_with_diag(uint32_t root, discovery_input in, uint32_t &last_missing) {
    diag_run out;
    out.r = resolve_game_window(root, in, last_missing, [&](const std::string &l) { out.lines.push_back(l); });
    return out;
}

// The tree is 100 → 200 → 300, and the window belongs to 300. Only 100 is alive and has an image
// path. The tree line counts 3 because init is above the root. The owner chain climbs from 300 to
// root(100), and the handle is printed as 16 hex digits.
TEST(WindowDiscovery, FoundWindowWritesRootTreeOwnerChainAndWindowLines) {
    discovery_input in;
    in.processes = {{1, 0, "init"}, {100, 1, "launcher.exe"}, {200, 100, "game.exe"}, {300, 200, "render.exe"}};
    in.windows = {win(0x2a, 300, 1280, 720, "UnityWndClass")};
    in.process_alive = [](uint32_t pid) { return pid == 100; };
    in.image_path = [](uint32_t pid) { return pid == 100 ? std::string("/opt/games/launcher.exe") : std::string(); };
    uint32_t last_missing = 0;
    const diag_run d = run_with_diag(100, in, last_missing);
    const std::vector<std::string> expected = {
        "launch_root_diag: root_pid=100, alive=1, in_snapshot=1, ppid=1, exe=launcher.exe, image=/opt/games/launcher.exe",
        "launch_tree_diag: root_pid=100, count=3 [100:launcher.exe(ppid=1); 200:game.exe(ppid=100); "
        "300:render.exe(ppid=200)]",
        "owner_chain_diag: owner_pid=300 -> 300:render.exe(ppid=200) -> 200:game.exe(ppid=100) -> root(100)",
        "window_diag: hwnd=0x000000000000002A, class=UnityWndClass, owner_pid=300",
    };
    EXPECT_EQ(d.lines, expected);

    // The root's own window: its chain climbs past the root to a parent id of 0.
    in.windows = {win(0x2b, 100, 1280, 720, "LauncherWnd")};
    const diag_run own = run_with_diag(100, in, last_missing);
    ASSERT_EQ(own.lines.size(), 4u);
    EXPECT_EQ(own.lines[2], "owner_chain_diag: owner_pid=100 -> 100:launcher.exe(ppid=1) -> 1:init(ppid=0) -> 0:missing");
}

// Root 100 is not in the snapshot, but 200 still names it as parent. The first run writes three
// lines and stores 100 in `last_missing`, so a repeat for 100 writes nothing.
TEST(WindowDiscovery, MissingRootIsDiagnosedOncePerRootAndAlwaysWhenAWindowIsFound) {
    discovery_input in;
    in.processes = {{1, 0, "init"}, {200, 100, "game.exe"}};
    uint32_t last_missing = 0;

    // Nothing found, root 100 missing: the root, "not in snapshot" and tree lines, once.
    const diag_run first = run_with_diag(100, in, last_missing);
    const std::vector<std::string> expected = {
        "launch_root_diag: root_pid=100, alive=0, in_snapshot=0, ppid=0, exe=(unknown), image=(n/a)",
        "launch_root_diag: root process not in snapshot (likely exited); tree pids collected via live children still "
        "referencing ppid=100",
        "launch_tree_diag: root_pid=100, count=2 [100:missing; 200:game.exe(ppid=100)]",
    };
    EXPECT_EQ(first.lines, expected);
    EXPECT_EQ(last_missing, 100u);
    EXPECT_TRUE(run_with_diag(100, in, last_missing).lines.empty()) << "the same missing root is not diagnosed again";

    // Another missing root is diagnosed, and the first one again after it.
    EXPECT_EQ(run_with_diag(150, in, last_missing).lines.size(), 3u);
    // `last_missing` is now 150, so root 100 counts as new again.
    EXPECT_EQ(run_with_diag(100, in, last_missing).lines.size(), 3u);

    // A found window writes every line even for a root already diagnosed.
    in.windows = {win(0x30, 200, 1024, 768, "GameWnd")};
    const diag_run found = run_with_diag(100, in, last_missing);
    // A found window writes the three root and tree lines plus the owner chain and window lines,
    // five in all.
    ASSERT_EQ(found.lines.size(), 5u);
    EXPECT_EQ(found.lines[3], "owner_chain_diag: owner_pid=200 -> 200:game.exe(ppid=100) -> root(100)");
    EXPECT_EQ(found.lines[4], "window_diag: hwnd=0x0000000000000030, class=GameWnd, owner_pid=200");

    // A root in the snapshot without a window writes nothing.
    in.windows.clear();
    in.processes.push_back({100, 1, "launcher.exe"});
    // With the root present and no window, nothing is written, not even the root line.
    EXPECT_TRUE(run_with_diag(100, in, last_missing).lines.empty());
}

// ---------------------------------------------------------------- over this machine

class child_process {
public:
    // Spawns `tail` with a PATH lookup. A failed spawn leaves pid 0, which the test asserts
    // against.
    child_process() {
        // A process that waits for ever on its own ("tail -f /dev/null") until the test kills it.
        char arg0[] = "tail", arg1[] = "-f", arg2[] = "/dev/null";
        // `argv` needs non-const `char*`, hence the local arrays.
        char *argv[] = {arg0, arg1, arg2, nullptr};
        if (::posix_spawnp(&pid_, "tail", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    // Kills and reaps the child so it leaves no zombie, and does nothing when the spawn failed.
    ~child_process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    // Whether the process snapshot lists it as "tail". Right after the spawn the kernel may show
    // an empty environment for a moment (the parent resumes before the new image's environment is
    // in place), and the posix snapshot places such a process in the default session.
    bool listed() const {
        std::vector<nimbo::platform::process_entry> all;
        uint32_t err = 0;
        // A failed snapshot counts as not listed, so `wait_until` tries again.
        if (!nimbo::platform::snapshot_processes(all, err)) return false;
        for (const auto &p : all)
            if (p.pid == pid() && p.exe_name == "tail") return true;
        return false;
    }

private:
    pid_t pid_ = 0;
};

TEST(WindowDiscovery, FindsAChildProcesssWindowOnThisDesktop) {
    // Starts from an empty desktop. The child must be listed as `tail` before the search, or its
    // name would not appear in the lines.
    vtd_reset();
    child_process child;
    ASSERT_NE(child.pid(), 0u);
    ASSERT_TRUE(link_test::wait_until([&] { return child.listed(); }));
    const uint32_t me = static_cast<uint32_t>(::getpid());
    // Our own small window, the child's game window, and a larger window of nobody in the tree.
    vtd_create_window(me, 0, "ToolWnd", {0, 0, 400, 300}, {0, 0, 400, 300}, 1);
    const vtd_hwnd game = vtd_create_window(child.pid(), 0, "SimGameWnd", {0, 0, 1280, 720}, {0, 0, 1264, 681}, 1);
    vtd_create_window(child.pid() + 100000, 0, "Other", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1);

    std::vector<std::string> lines;
    const discovery_result r =
        nimbo::voice::resolve_game_window_handle(me, [&](const std::string &l) { lines.push_back(l); });
    EXPECT_EQ(r.hwnd, game);
    EXPECT_EQ(r.owner_pid, child.pid());
    EXPECT_EQ(r.class_name, "SimGameWnd");
    // Four lines are expected: root, tree, owner chain and window.
    ASSERT_EQ(lines.size(), 4u);
    const std::string image = nimbo::platform::process_image_path(me);
    ASSERT_FALSE(image.empty());
    const std::string root_head = "launch_root_diag: root_pid=" + std::to_string(me) +
                                  ", alive=1, in_snapshot=1, ppid=" + std::to_string(::getppid()) + ", exe=";
    // `rfind` with position 0 is a prefix test. It checks everything up to `exe=` but not the exe
    // name itself.
    EXPECT_EQ(lines[0].rfind(root_head, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(", image=" + image), std::string::npos) << lines[0];
    // The child appears after a separator in the tree line, with this process as its parent.
    EXPECT_NE(lines[1].find("; " + std::to_string(child.pid()) + ":tail(ppid=" + std::to_string(me) + ")"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "owner_chain_diag: owner_pid=" + std::to_string(child.pid()) + " -> " +
                            std::to_string(child.pid()) + ":tail(ppid=" + std::to_string(me) + ") -> root(" +
                            std::to_string(me) + ")");
    // Clears the desktop again so these windows do not reach later tests.
    vtd_reset();
}

}  // namespace
