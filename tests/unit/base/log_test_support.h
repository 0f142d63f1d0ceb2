// Helpers of the diag tests: a scratch directory, the development collector key, reading back
// what the sink wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_reader.h"

namespace nimbo::test {

namespace fs = std::filesystem;

class scratch_dir {
public:
    scratch_dir() {
        static std::atomic<int> n{0};
        path_ = fs::temp_directory_path() /
                ("nimbo-diag-" + std::to_string(getpid()) + "-" + std::to_string(n.fetch_add(1)));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~scratch_dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

inline logread::private_key dev_key() {
    logread::private_key k{};
    std::string err;
    EXPECT_TRUE(logread::load_private_key(std::string(NIMBO_TEST_KEY_DIR) + "/collector_dev_0.key", k, err)) << err;
    return k;
}

inline std::vector<fs::path> log_files(const fs::path &dir) {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".log") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<uint8_t> file_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// All lines of all segments of one file; problems fail the test.
inline std::vector<std::string> read_lines(const fs::path &file) {
    const auto fc = logread::read_log_file(file.string(), dev_key());
    for (const auto &p : fc.problems) ADD_FAILURE() << p;
    std::vector<std::string> lines;
    for (const auto &s : fc.segments) {
        for (const auto &p : s.problems) ADD_FAILURE() << "segment at " << s.offset << ": " << p;
        EXPECT_TRUE(s.closed) << "segment at " << s.offset;
        lines.insert(lines.end(), s.lines.begin(), s.lines.end());
    }
    return lines;
}

// The part of a line after its "[time][tid=N]" prefix.
inline std::string body_of(const std::string &line) {
    const auto p = line.find("][tid=");
    if (p == std::string::npos) return line;
    const auto e = line.find(']', p + 6);
    return e == std::string::npos ? line : line.substr(e + 1);
}

}  // namespace nimbo::test
