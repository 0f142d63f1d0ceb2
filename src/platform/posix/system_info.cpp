// Machine facts from uname, /proc and /sys.
#include "platform/system_info.h"

#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nimbo::platform {
namespace {

// Reads the whole file and strips trailing newlines, carriage returns and spaces. Returns false
// only when the file cannot be opened.
bool read_small_file(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return true;
}

// Base name of a symlink's target, e.g. ".../drivers/amdgpu" gives "amdgpu". Empty when the link
// is unreadable.
std::string link_base_name(const std::string &path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string s(buf, static_cast<size_t>(n));
    const auto slash = s.find_last_of('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// "0x1002" -> "1002"
std::string pci_id(const std::string &raw) {
    if (raw.size() > 2 && raw[0] == '0' && (raw[1] == 'x' || raw[1] == 'X')) return raw.substr(2);
    return raw;
}

// Accepts only "card" followed by one or more digits and nothing else. "card0" passes, while
// "card0-HDMI-A-1" and "renderD128" do not.
bool is_card_name(const char *n) {
    if (std::string_view(n).substr(0, 4) != "card" || n[4] == 0) return false;
    for (const char *p = n + 4; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

}  // namespace

bool query_os_version(os_version &out) {
    out = os_version{};
    utsname u{};
    if (::uname(&u) != 0) return false;
    // "6.1.0-18-amd64": up to three dot-separated numbers at the start.
    const char *p = u.release;
    uint32_t parts[3] = {0, 0, 0};
    int got = 0;
    // Parses a number, continuing only past a following '.'. "6.1.0-18" gives 6, 1, 0 and "5.15"
    // gives 5, 15, 0. Missing parts stay 0, and a release that does not start with a digit fails.
    while (got < 3 && std::isdigit(static_cast<unsigned char>(*p))) {
        char *end = nullptr;
        parts[got++] = static_cast<uint32_t>(std::strtoul(p, &end, 10));
        p = end;
        if (*p != '.') break;
        ++p;
    }
    if (got == 0) return false;
    out.major = parts[0];
    out.minor = parts[1];
    out.build = parts[2];
    return true;
}

bool query_processor_name(std::string &out) {
    out.clear();
    std::ifstream in("/proc/cpuinfo");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // The first "model name" line wins, and the text after its colon is kept as is.
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        out = line.substr(colon + 1);
        return true;
    }
    return false;
}

bool list_graphics_adapters(std::vector<graphics_adapter> &out) {
    out.clear();
    DIR *d = ::opendir("/sys/class/drm");
    // A missing /sys/class/drm counts as success with an empty list.
    if (!d) return true;  // no DRM devices at all
    std::vector<std::string> cards;
    while (dirent *e = ::readdir(d))
        if (is_card_name(e->d_name)) cards.emplace_back(e->d_name);
    ::closedir(d);
    // Sorts numerically on the digits after "card", so card10 comes after card2 instead of before
    // it as in string order.
    std::sort(cards.begin(), cards.end(), [](const std::string &a, const std::string &b) {
        return std::atoi(a.c_str() + 4) < std::atoi(b.c_str() + 4);
    });
    for (const auto &card : cards) {
        const std::string dev = fmt::format("/sys/class/drm/{}/device/", card);
        graphics_adapter ad;
        const std::string driver = link_base_name(fmt::format("{}driver", dev));
        std::string vendor, device, vram;
        read_small_file(fmt::format("{}vendor", dev), vendor);
        read_small_file(fmt::format("{}device", dev), device);
        // Uses the driver name, or the card name when there is no driver link. Vendor and device
        // ids are appended when both are readable, e.g. "amdgpu 1002:73bf".
        ad.description = driver.empty() ? card : driver;
        if (!vendor.empty() && !device.empty())
            ad.description = fmt::format("{} {}:{}", ad.description, pci_id(vendor), pci_id(device));
        // Left at 0 unless the driver exposes mem_info_vram_total.
        if (read_small_file(fmt::format("{}mem_info_vram_total", dev), vram)) ad.dedicated_video_memory = std::strtoull(vram.c_str(), nullptr, 10);
        // These driver names mark the adapter as a software renderer.
        ad.software = driver == "vgem" || driver == "vkms" || driver == "simpledrm";
        out.push_back(std::move(ad));
    }
    return true;
}

bool query_physical_memory(uint64_t &bytes) {
    bytes = 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return false;
    // The product of page count and page size, computed in 64 bits.
    bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    return true;
}

}  // namespace nimbo::platform
