// Processes from a Toolhelp snapshot (every process of the machine, as Windows shows them).
#include "platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "platform/win32/wide.h"

namespace nimbo::platform {
namespace {


}  // namespace

bool snapshot_processes(std::vector<process_entry> &out, uint32_t &err) {
    out.clear();
    err = 0;
    win32::unique_handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) {
        err = static_cast<uint32_t>(::GetLastError());
        return false;
    }
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    if (!::Process32FirstW(snap.get(), &pe)) {
        err = static_cast<uint32_t>(::GetLastError());
        return err == ERROR_NO_MORE_FILES ? (err = 0, true) : false;
    }
    do {
        process_entry e;
        e.pid = pe.th32ProcessID;
        e.parent_pid = pe.th32ParentProcessID;
        e.exe_name = utf16_to_utf8(win32::from_wide(pe.szExeFile));
        out.push_back(std::move(e));
    } while (::Process32NextW(snap.get(), &pe));
    return true;
}

bool process_exists(uint32_t pid) {
    if (pid == 0) return false;
    win32::unique_handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to open
    DWORD code = 0;
    return ::GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

uint32_t current_process_id() noexcept { return static_cast<uint32_t>(::GetCurrentProcessId()); }

std::u16string current_exe_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return win32::from_wide(buf.data(), n);
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace nimbo::platform
