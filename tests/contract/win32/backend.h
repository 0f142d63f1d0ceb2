// The win32 backend's traits for the contract suites (tests/contract/contract_support.h).
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/win32/cng_ecdh.h"

namespace contract {

struct backend {
    static constexpr const char *kName = "win32";
    static constexpr const char *kExeName = "contract_platform.exe";  // the test program's executable
    static constexpr char kSeparator = '\\';

    // _putenv_s updates the C runtime's copy (std::getenv) and the process environment.
    static void set_env(const char *name, const std::string &value) { ::_putenv_s(name, value.c_str()); }

    // CNG has secp256k1 on Windows 10 and later; Wine 8 has it in no form.
    static bool ecdh_curve_available() {
        using nimbo::platform::win32::cng_curve;
        return nimbo::platform::win32::cng_curve_route(cng_curve::secp256k1) != nimbo::platform::win32::cng_route::none;
    }

    // A library of this build with a known export (win32/contract_library.cpp), as a Windows path:
    // Wine shows the Linux file system as drive Z:.
    static std::string test_library_dir() { return windows_path(NIMBO_CONTRACT_LIBRARY_DIR); }
    static constexpr const char *kTestLibraryName = "contract_library.dll";
    static constexpr const char *kTestLibraryExport = "contract_library_answer";

    static std::string windows_path(std::string p) {
        for (char &c : p)
            if (c == '/') c = '\\';
        return p.size() > 1 && p[1] == ':' ? p : "Z:" + p;
    }

    // ---- HTTP: the Linux peer that with_http_peer.sh runs beside the test (loopback reaches it). ----
    static bool http_peer_ports(uint16_t &port, uint16_t &tls_port) {
        const char *p = std::getenv("NIMBO_CONTRACT_HTTP_PORT");
        const char *t = std::getenv("NIMBO_CONTRACT_HTTPS_PORT");
        port = p ? static_cast<uint16_t>(std::atoi(p)) : 0;
        tls_port = t ? static_cast<uint16_t>(std::atoi(t)) : 0;
        return port != 0 && tls_port != 0;
    }

    // ---- Desktop: real windows of this process (win32/desktop_driver.cpp), made and destroyed on
    // the calling thread. ----
    static void reset_desktop();
    static nimbo::platform::window_handle create_window(nimbo::platform::window_handle owner, const char *class_name,
                                                        nimbo::platform::rect32 r, bool visible);
    static void destroy_window(nimbo::platform::window_handle w);
    static bool set_foreground(nimbo::platform::window_handle w);

    // ---- Keyboard: SendInput, and a game window of the test that logs its key messages. ----
    // SendInput makes injected events only (LLKHF_INJECTED is always set).
    static constexpr bool kCanMakeHardwareKeys = false;
    // press() follows each key with this one (VK_F24) and waits until it reaches the game window,
    // which tells that the key before it has gone through every hook; hooks ignore it.
    static constexpr uint32_t kDriverKey = 0x87;
    static uint32_t hotkey_conflict_error() { return 1409; }  // ERROR_HOTKEY_ALREADY_REGISTERED

    static void reset_with_game_window();
    static void cleanup_keyboard();
    static bool press(uint32_t message, uint32_t vk, bool injected = false);
    static std::vector<uint32_t> game_saw();

    // Wine reports no parent for a program started from Linux (parent id 0).
    static bool parent_known() { return !under_wine(); }

    // true under Wine (its ntdll exports wine_get_version).
    static bool under_wine() {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }
};

}  // namespace contract
