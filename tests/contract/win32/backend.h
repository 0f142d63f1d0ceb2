// The win32 backend's traits for the contract suites (tests/contract/contract_support.h).
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/win32/cng_ecdh.h"

namespace contract {

struct backend {
    static constexpr const char *kName = "win32";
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

    // true under Wine (its ntdll exports wine_get_version).
    static bool under_wine() {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }
};

}  // namespace contract
