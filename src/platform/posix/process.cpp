// Process snapshot from /proc, limited to the processes of our session (see platform/session_tag.h). The executable base name comes from /proc/<pid>/exe when it
// can be read, else from the first word of the command line, else from the kernel's comm.
#include "platform/process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/error_codes.h"
#include "platform/session_tag.h"
#include "platform/text.h"

namespace nimbo::platform {
namespace {

// Returns everything after the last '/', or the whole string when there is none; "/usr/bin/foo"
// gives "foo".
std::string base_name(const std::string &path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// readlink does not terminate its result, so the returned length builds the string. An error or an
// empty link gives an empty string, and a target of 4095 bytes or more comes back cut to 4095.
std::string read_link(const std::string &path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Fills ppid and comm from /proc/<pid>/stat. Returns false when the file is gone or the line does
// not parse.
bool read_stat(uint32_t pid, uint32_t &ppid, std::string &comm) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return false;
    // "pid (comm) state ppid ..." — comm may hold blanks and parentheses: use the last ')'.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    comm = line.substr(open + 1, close - open - 1);
    unsigned long pp = 0;
    char state = 0;
    // The state letter and the parent pid follow the last ')', and both must be read. "42 (a) b) S
    // 1 ..." gives comm "a) b", state 'S' and ppid 1.
    if (std::sscanf(line.c_str() + close + 1, " %c %lu", &state, &pp) != 2) return false;
    ppid = static_cast<uint32_t>(pp);
    return true;
}

std::string exe_name_of(uint32_t pid, const std::string &comm) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/exe", pid);
    std::string exe = read_link(path);
    if (!exe.empty()) {
        // The kernel appends " (deleted)" to the link of a removed executable. Stripping it lets
        // "/opt/x (deleted)" still give "x".
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        return base_name(exe);
    }
    std::snprintf(path, sizeof(path), "/proc/%u/cmdline", pid);
    std::ifstream f(path, std::ios::binary);
    std::string argv0;
    // cmdline holds NUL-separated arguments, so reading up to the first NUL gives argv[0]. An
    // empty cmdline falls through to comm.
    if (f && std::getline(f, argv0, '\0') && !argv0.empty()) return base_name(argv0);
    return comm;
}


// The session a process belongs to: from its NIMBO_SESSION_TAG and its user id.
std::string session_of(uint32_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u", pid);
    struct stat st {};
    // When /proc/<pid> cannot be stat'ed, the uid is ~0ul.
    const unsigned long uid = ::stat(path, &st) == 0 ? static_cast<unsigned long>(st.st_uid) : ~0ul;
    std::snprintf(path, sizeof(path), "/proc/%u/environ", pid);
    std::ifstream f(path, std::ios::binary);
    std::string var;
    const std::string key = "NIMBO_SESSION_TAG=";
    // Takes the first NIMBO_SESSION_TAG entry in the NUL-separated environment. An unreadable
    // environ counts as unset, which leaves the uid-based tag.
    while (f && std::getline(f, var, '\0'))
        if (var.compare(0, key.size(), key) == 0) return make_session_tag(var.c_str() + key.size(), uid);
    return make_session_tag(nullptr, uid);
}

}  // namespace

// Walks /proc and treats each all-digit, nonzero entry name as a pid. An entry whose stat cannot
// be read is skipped. Other processes are kept only when their session tag equals ours, and the
// current process skips that comparison.
bool snapshot_processes(std::vector<process_entry> &out, uint32_t &err) {
    out.clear();
    err = 0;
    DIR *d = ::opendir("/proc");
    if (!d) {
        err = error_from_errno(errno);
        return false;
    }
    while (dirent *e = ::readdir(d)) {
        char *end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        // Non-numeric names such as "self" leave `end` on a non-digit and are skipped.
        if (!end || *end != '\0' || pid == 0) continue;
        process_entry pe;
        pe.pid = static_cast<uint32_t>(pid);
        std::string comm;
        if (!read_stat(pe.pid, pe.parent_pid, comm)) continue;  // exited meanwhile
        if (pe.pid != current_process_id() && session_of(pe.pid) != session_tag()) continue;
        pe.exe_name = exe_name_of(pe.pid, comm);
        out.push_back(std::move(pe));
    }
    ::closedir(d);
    return true;
}

bool process_exists(uint32_t pid) {
    if (pid == 0) return false;
    // Signal 0 only checks that the process exists. EPERM means it exists but we may not signal
    // it, so it still counts.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint32_t current_process_id() noexcept { return static_cast<uint32_t>(::getpid()); }

// Empty when the link cannot be read.
std::u16string current_exe_path() { return utf8_to_utf16(read_link("/proc/self/exe")); }

}  // namespace nimbo::platform
