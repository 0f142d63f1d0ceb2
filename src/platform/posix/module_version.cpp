// File versions from the ".note.nimbo.version" ELF note (layout in platform/module_version.h).
// The file is read with plain reads and every offset is checked against the file size: a file
// that is not ELF, is truncated or lies about its tables simply has no version.
#include "platform/module_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "build_config.h"
#include "platform/module_path.h"
#include "platform/posix/version_note.h"
#include "platform/text.h"

// This module's own stamp.
NIMBO_VERSION_NOTE(NIMBO_VERSION_MAJOR, NIMBO_VERSION_MINOR, NIMBO_VERSION_PATCH, NIMBO_VERSION_TWEAK);

namespace nimbo::platform {
namespace {

constexpr size_t kMaxSectionHeaders = 4096;
constexpr size_t kMaxNoteBytes = 1 << 20;

class file_reader {
public:
    explicit file_reader(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st{};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
    }
    ~file_reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    file_reader(const file_reader &) = delete;
    file_reader &operator=(const file_reader &) = delete;

    // Reads exactly `n` bytes at `off`; false when any of them lies outside the file.
    bool read(uint64_t off, void *out, size_t n) const {
        if (fd_ < 0 || off > size_ || n > size_ - off) return false;
        auto *p = static_cast<char *>(out);
        size_t done = 0;
        while (done < n) {
            const ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(off + done));
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

bool find_note(const file_reader &f, file_version &out) {
    Elf64_Ehdr eh{};
    if (!f.read(0, &eh, sizeof(eh))) return false;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return false;
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > kMaxSectionHeaders ||
        eh.e_shstrndx >= eh.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (!f.read(eh.e_shoff, sh.data(), sh.size() * sizeof(Elf64_Shdr))) return false;
    const Elf64_Shdr &names = sh[eh.e_shstrndx];
    const std::string wanted = version_note::kSection;
    std::vector<char> name(wanted.size() + 1);
    for (const auto &s : sh) {
        if (s.sh_type != SHT_NOTE && s.sh_type != SHT_PROGBITS) continue;
        if (s.sh_name >= names.sh_size || names.sh_size - s.sh_name < name.size()) continue;
        if (!f.read(names.sh_offset + s.sh_name, name.data(), name.size())) continue;
        if (std::memcmp(name.data(), wanted.c_str(), name.size()) != 0) continue;
        if (s.sh_size < sizeof(version_note::note) || s.sh_size > kMaxNoteBytes) return false;
        std::vector<char> body(s.sh_size);
        if (!f.read(s.sh_offset, body.data(), body.size())) return false;
        // Walk the notes of the section; the first of ours wins.
        size_t pos = 0;
        while (body.size() - pos >= 12) {
            uint32_t namesz, descsz, type;
            std::memcpy(&namesz, body.data() + pos, 4);
            std::memcpy(&descsz, body.data() + pos + 4, 4);
            std::memcpy(&type, body.data() + pos + 8, 4);
            const size_t name_pad = (static_cast<size_t>(namesz) + 3) & ~size_t{3};
            const size_t desc_pad = (static_cast<size_t>(descsz) + 3) & ~size_t{3};
            if (name_pad > body.size() - pos - 12 || desc_pad > body.size() - pos - 12 - name_pad) return false;
            const char *nm = body.data() + pos + 12;
            const char *desc = nm + name_pad;
            if (type == version_note::kType && namesz == sizeof(version_note::kName) &&
                std::memcmp(nm, version_note::kName, namesz) == 0 && descsz >= 8) {
                uint32_t ms, ls;
                std::memcpy(&ms, desc, 4);
                std::memcpy(&ls, desc + 4, 4);
                out.major = static_cast<uint16_t>(ms >> 16);
                out.minor = static_cast<uint16_t>(ms & 0xffff);
                out.build = static_cast<uint16_t>(ls >> 16);
                out.revision = static_cast<uint16_t>(ls & 0xffff);
                return true;
            }
            pos += 12 + name_pad + desc_pad;
        }
        return false;
    }
    return false;
}

}  // namespace

bool read_file_version(const std::u16string &path, file_version &out) {
    out = file_version{};
    if (path.empty()) return false;
    file_reader f(utf16_to_utf8(path));
    file_version v;
    if (!find_note(f, v)) return false;
    out = v;
    return true;
}

bool this_module_version(file_version &out) { return read_file_version(this_module_path(), out); }

}  // namespace nimbo::platform
