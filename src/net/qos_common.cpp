/*
 * Text and identifier helpers for QoS reports, plus thin wrappers that query the platform. Each
 * Make*, Read* or Collect* function only queries the platform and hands the raw result to a
 * formatting function that takes plain inputs. SanitizeQosText and CutUtf8 shape every stored
 * report text. DeviceIdFromAdapters and SessionIdFromGuid turn raw bytes into hex ids, and
 * VersionText formats versions. CollectSystemFacts gathers what MakeSystemInfoEvent turns into one
 * event.
 */
#include "net/qos_common.h"

#include <fmt/format.h>

#include "base/module_paths.h"
#include "net/qos_record.h"
#include "platform/guid.h"
#include "platform/process.h"

namespace nimbo::qos {

std::string SanitizeQosText(std::string_view text) {
    std::string out;
    // Reserves the input length, but each brace grows from one byte to three, so the string may
    // still reallocate.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += '\''; break;
            case ',': out += ';'; break;
            case '{': out += "\xEF\xBD\x9B"; break;  // U+FF5B
            case '}': out += "\xEF\xBD\x9D"; break;  // U+FF5D
            default: out += c;
        }
    }
    return out;
}

std::string_view CutUtf8(std::string_view text, size_t max_bytes) {
    // Returns a view into text, never a copy: the caller must copy it before text goes away.
    if (text.size() <= max_bytes) return text;
    size_t n = max_bytes;
    // Step back over continuation bytes to the lead byte of the character that straddles the cut.
    size_t lead = n;
    while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    // Example: "aé" is 61 C3 A9. With max_bytes 2, text[2] is a continuation byte, so lead steps
    // back to 1; C3 announces 2 bytes, and 1 + 2 > 2, so the cut moves to 1 and gives "a".
    if (lead != n) {
        const auto b = static_cast<unsigned char>(text[lead]);
        // The length comes from the lead byte's high bits. A lead whose length ends at or before
        // n, which happens only in malformed text, leaves the cut at max_bytes.
        const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (lead + len > n) n = lead;
    }
    return text.substr(0, n);
}

std::string VersionText(const platform::file_version &v) {
    return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.revision);
}

platform::file_version GetModuleVersion() {
    platform::file_version v;
    platform::this_module_version(v);
    return v;
}

std::string DeviceIdFromAdapters(const std::vector<platform::network_adapter> &adapters) {
    for (const auto &a : adapters) {
        // Adapters are tried in the order the platform lists them; the first one that passes all
        // three checks decides the id.
        if (a.if_type == platform::kIfTypeSoftwareLoopback || a.if_type == platform::kIfTypeTunnel) continue;
        if (a.physical_address.size() != 6) continue;
        bool all_zero = true;
        for (uint8_t b : a.physical_address) all_zero = all_zero && b == 0;
        if (all_zero) continue;
        std::string id;
        // Two lower-case hex digits per byte: 00 1a 2b 3c 4d 5e gives "001a2b3c4d5e".
        for (uint8_t b : a.physical_address) id += fmt::format("{:02x}", b);
        return id;
    }
    return {};
}

std::string MakeDeviceId() {
    std::vector<platform::network_adapter> adapters;
    // A failed listing and a listing with no usable adapter both give an empty id.
    if (!platform::list_network_adapters(adapters)) return {};
    return DeviceIdFromAdapters(adapters);
}

std::string SessionIdFromGuid(const std::array<uint8_t, 16> &guid) {
    std::string id;
    id.reserve(32);
    for (uint8_t b : guid) id += fmt::format("{:02x}", b);
    return id;
}

std::string MakeSessionId() {
    std::array<uint8_t, 16> g{};
    // When no GUID can be made the id is empty, not the zeros g starts with.
    if (!platform::new_guid(g)) return {};
    return SessionIdFromGuid(g);
}

std::string ProtocolLibraryVersionBeside(const std::u16string &exe_path) {
    platform::file_version v;
    // An empty path skips the read, leaving v default-constructed.
    if (!exe_path.empty()) {
        const std::u16string dir = nimbo::paths::ParentPath(exe_path);
        const std::u16string lib = nimbo::paths::JoinPath(nimbo::paths::JoinPath(dir, u"rtlib"), u"proto_hub.dll");
        platform::read_file_version(lib, v);
    }
    return VersionText(v);
}

std::string ReadProtocolLibraryVersion() { return ProtocolLibraryVersionBeside(platform::current_exe_path()); }

system_facts CollectSystemFacts() {
    system_facts f;
    f.os_known = platform::query_os_version(f.os);
    f.cpu_known = platform::query_processor_name(f.cpu_name);
    // A failed listing clears the list, so no partial adapter list reaches the event.
    if (!platform::list_graphics_adapters(f.gpus)) f.gpus.clear();
    f.memory_known = platform::query_physical_memory(f.physical_memory);
    return f;
}

qos_event MakeSystemInfoEvent(const system_facts &facts) {
    constexpr uint64_t kMiB = 1024 * 1024;
    const auto mib = [](uint64_t bytes) {
        const uint64_t m = bytes / kMiB;
        // Whole MiB, rounded down and capped at INT32_MAX: 8 GiB (8589934592 bytes) gives 8192.
        return m > 0x7fffffffu ? int32_t{0x7fffffff} : static_cast<int32_t>(m);
    };
    std::string os = facts.os_known ? fmt::format("{}.{}.{}", facts.os.major, facts.os.minor, facts.os.build) : "";
    std::string cpu;
    if (facts.cpu_known) {
        // Only leading spaces and tabs are removed; a name made only of blanks leaves cpu empty.
        const size_t first = facts.cpu_name.find_first_not_of(" \t");
        if (first != std::string::npos) cpu = facts.cpu_name.substr(first);
    }
    const platform::graphics_adapter *best = nullptr;
    for (const auto &g : facts.gpus) {
        if (g.software) continue;
        // The >= lets a later adapter win a tie. Software adapters never count, so a list of only
        // software adapters leaves best null.
        if (!best || g.dedicated_video_memory >= best->dedicated_video_memory) best = &g;
    }
    qos_event ev;
    ev.qos_id = 6050;
    ev.kind = 5;
    ev.channel = 1;
    // The strings and integers follow the event layout: OS, processor, adapter description;
    // adapter memory, physical memory.
    ev.strs = {std::move(os), std::move(cpu), best ? best->description : std::string()};
    ev.ints = {best ? mib(best->dedicated_video_memory) : 0,
               facts.memory_known ? mib(facts.physical_memory) : 0};
    return ev;
}

}  // namespace nimbo::qos
