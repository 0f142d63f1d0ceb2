#include "platform/known_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace nimbo::platform {

std::string roaming_app_data_dir() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return xdg;
    const char *home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config";
    return {};
}

std::string join_path(std::string_view dir, std::string_view rel) {
    std::string out(dir);
    while (!rel.empty() && (rel.front() == '\\' || rel.front() == '/')) rel.remove_prefix(1);
    if (!out.empty() && out.back() != '/') out += '/';
    for (char c : rel) out += c == '\\' ? '/' : c;
    return out;
}

bool create_directories(const std::string &dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return std::filesystem::is_directory(dir, ec);
}

read_result read_file(const std::string &path, size_t max_bytes, std::string &out) noexcept {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? read_result::not_found : read_result::failed;
    struct stat st {};
    read_result result = read_result::ok;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = read_result::failed;
    } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        result = read_result::too_large;
    } else {
        try {
            out.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (got < out.size()) {
                const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // the file shrank meanwhile: what was there
                got += static_cast<size_t>(n);
            }
            out.resize(got);
            // The file grew meanwhile: one byte more than the cap is enough to know.
            char extra = 0;
            ssize_t more = 0;
            do more = ::read(fd, &extra, 1); while (more < 0 && errno == EINTR);
            if (more > 0 && got + 1 > max_bytes) result = read_result::too_large;
            else if (more > 0) result = read_result::failed;  // changing under us: not a consistent read
            else if (more < 0) result = read_result::failed;
        } catch (...) {
            result = read_result::failed;
        }
    }
    ::close(fd);
    if (result != read_result::ok) out.clear();
    return result;
}

bool write_file_replace(const std::string &path, std::string_view content) {
    std::string tmp = path + ".tmpXXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = true;
    const char *p = content.data();
    size_t left = content.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace nimbo::platform
