// The posix backend's traits for the contract suites (tests/contract/contract_support.h).
#pragma once

#include <cstdlib>
#include <string>

namespace contract {

struct backend {
    static constexpr const char *kName = "posix";
    static constexpr char kSeparator = '/';

    // Sets (or, with an empty value, removes) a variable of this process's environment.
    static void set_env(const char *name, const std::string &value) {
        if (value.empty()) ::unsetenv(name);
        else ::setenv(name, value.c_str(), 1);
    }

    // OpenSSL always has secp256k1.
    static bool ecdh_curve_available() { return true; }

    // A loadable library with a known export: the fake voice engine of the unit tests.
    static std::string test_library_dir() { return std::string(NIMBO_FAKE_VOX_DIR) + "/ok"; }
    static constexpr const char *kTestLibraryName = "vox_rtc.dll";
    static constexpr const char *kTestLibraryExport = "CreateVoiceHelper";
};

}  // namespace contract
