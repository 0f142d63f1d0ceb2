// nimbo-log-reader — prints the lines of the module's log files.
//
//   nimbo-log-reader --key KEYFILE [--segments] PATH...
//
// PATH is a log file or a directory (every *.log in it, oldest name first). Lines go to standard
// output; problems (cut or damaged segments, wrong key) go to standard error with the file and
// offset, and reading goes on. Exit status: 0 all clean, 1 some problem reported, 2 bad usage.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "log_reader.h"

namespace fs = std::filesystem;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: nimbo-log-reader --key KEYFILE [--segments] PATH...\n"
                 "  KEYFILE     the log collector's private key (64 hex digits, or PEM)\n"
                 "  --segments  also print one line per segment (offset, time, size)\n"
                 "  PATH        a nimbo log file, or a directory of them\n");
}

std::string utc_text(uint32_t t) {
    const std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    std::string key_path;
    bool show_segments = false;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--key") && i + 1 < argc) key_path = argv[++i];
        else if (!std::strcmp(argv[i], "--segments")) show_segments = true;
        else if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) return usage(), 0;
        else if (argv[i][0] == '-') return usage(), 2;
        else inputs.emplace_back(argv[i]);
    }
    if (key_path.empty() || inputs.empty()) return usage(), 2;

    nimbo::logread::private_key key{};
    std::string err;
    if (!nimbo::logread::load_private_key(key_path, key, err)) {
        std::fprintf(stderr, "nimbo-log-reader: %s\n", err.c_str());
        return 2;
    }

    std::vector<std::string> files;
    for (const auto &in : inputs) {
        std::error_code ec;
        if (fs::is_directory(in, ec)) {
            std::vector<std::string> found;
            for (fs::directory_iterator it(in, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".log" && it->is_regular_file(ec)) found.push_back(it->path().string());
            std::sort(found.begin(), found.end());
            if (found.empty()) std::fprintf(stderr, "nimbo-log-reader: %s: no .log files\n", in.c_str());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.push_back(in);
        }
    }

    bool all_clean = !files.empty();
    for (const auto &f : files) {
        const auto fc = nimbo::logread::read_log_file(f, key);
        std::fflush(stdout);
        if (files.size() > 1 || show_segments) std::printf("== %s\n", f.c_str());
        for (const auto &p : fc.problems) std::fprintf(stderr, "nimbo-log-reader: %s: %s\n", f.c_str(), p.c_str());
        for (const auto &s : fc.segments) {
            if (show_segments)
                std::printf("-- segment at offset %zu, created %s, key %u, %zu enciphered bytes, %zu lines%s\n",
                            s.offset, utc_text(s.created).c_str(), s.key_index, s.body_bytes, s.lines.size(),
                            s.closed ? "" : ", not closed");
            for (const auto &l : s.lines) std::printf("%s\n", l.c_str());
            std::fflush(stdout);  // problems follow the lines they concern
            for (const auto &p : s.problems)
                std::fprintf(stderr, "nimbo-log-reader: %s: segment at offset %zu: %s\n", f.c_str(), s.offset,
                             p.c_str());
        }
        if (!fc.clean()) all_clean = false;
    }
    return all_clean ? 0 : 1;
}
