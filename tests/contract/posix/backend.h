// The posix backend's traits for the contract suites (tests/contract/contract_support.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/process.h"
#include "http_peer.h"
#include "vt_desktop.h"

namespace contract {

struct backend {
    static constexpr const char *kName = "posix";
    static constexpr const char *kExeName = "contract_platform";  // the test program's executable
    static constexpr char kSeparator = '/';

    // Sets (or, with an empty value, removes) a variable of this process's environment.
    static void set_env(const char *name, const std::string &value) {
        if (value.empty()) ::unsetenv(name);
        else ::setenv(name, value.c_str(), 1);
    }

    static bool parent_known() { return true; }

    // OpenSSL always has secp256k1.
    static bool ecdh_curve_available() { return true; }

    // A loadable library with a known export: the fake voice engine of the unit tests.
    static std::string test_library_dir() { return std::string(NIMBO_FAKE_VOX_DIR) + "/ok"; }
    static constexpr const char *kTestLibraryName = "vox_rtc.dll";
    static constexpr const char *kTestLibraryExport = "CreateVoiceHelper";

    // ---- HTTP: the loopback peer in this process, started at the first call. ----
    static bool http_peer_ports(uint16_t &port, uint16_t &tls_port) {
        static contract::http_peer peer;
        static const bool up = peer.start(std::string(::testing::TempDir()) + "/nimbo-http-peer-" +
                                          std::to_string(nimbo::platform::current_process_id()));
        port = peer.port();
        tls_port = peer.tls_port();
        return up;
    }

    // ---- Desktop: the vt_desktop stand-in plays user32. ----
    static void reset_desktop() { vtd_reset(); }
    // A top-level window of this process; client area = window area (no frame).
    static nimbo::platform::window_handle create_window(nimbo::platform::window_handle owner, const char *class_name,
                                                        nimbo::platform::rect32 r, bool visible) {
        const vtd_rect wr{r.left, r.top, r.right, r.bottom};
        const vtd_rect cr{0, 0, r.width(), r.height()};
        return vtd_create_window(nimbo::platform::current_process_id(), owner, class_name, wr, cr, visible ? 1 : 0);
    }
    static void destroy_window(nimbo::platform::window_handle w) { vtd_destroy_window(w); }
    static bool set_foreground(nimbo::platform::window_handle w) { return vtd_set_foreground_window(w) != 0; }

    // ---- Keyboard: key events from the stand-in's keyboard, and the game window's key log. ----
    // The stand-in makes both hardware and injected events.
    static constexpr bool kCanMakeHardwareKeys = true;
    // The driver sends no key of its own that hooks could see.
    static constexpr uint32_t kDriverKey = 0;
    static uint32_t hotkey_conflict_error() { return 1409; }  // ERROR_HOTKEY_ALREADY_REGISTERED

    // Back to a clean desktop with one foreground window standing for the game.
    static void reset_with_game_window() {
        vtd_reset();
        const vtd_hwnd game = vtd_create_window(4711, 0, "Game", {0, 0, 800, 600}, {0, 0, 800, 600}, 1);
        vtd_set_foreground_window(game);
    }
    static void cleanup_keyboard() { vtd_reset(); }
    // One key event through the desktop; true when the game window received it.
    static bool press(uint32_t message, uint32_t vk, bool injected = false) {
        return vtd_inject_key(message, vk, injected ? VTD_LLKHF_INJECTED : 0u) != 0;
    }
    // The virtual keys of the key events the game window received, in order.
    static std::vector<uint32_t> game_saw() {
        const vtd_hwnd game = vtd_get_foreground_window();
        std::vector<vtd_key_event> log(4096);
        const int32_t n = vtd_window_key_log(game, log.data(), static_cast<int32_t>(log.size()));
        std::vector<uint32_t> vks;
        for (int32_t i = 0; i < n && i < static_cast<int32_t>(log.size()); ++i) vks.push_back(log[i].vk);
        return vks;
    }
};

}  // namespace contract
