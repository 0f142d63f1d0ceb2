// Runs a libFuzzer target over every file of a seed corpus directory, as an ordinary test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// A target whose inputs start threads defines this to end them before the program exits.
extern "C" __attribute__((weak)) void nimbo_fuzz_finish();

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
        return 2;
    }
    size_t n = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(argv[i], ec)) {
            if (!e.is_regular_file()) continue;
            std::ifstream f(e.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++n;
        }
    }
    if (nimbo_fuzz_finish != nullptr) nimbo_fuzz_finish();
    std::printf("replayed %zu inputs\n", n);
    return n > 0 ? 0 : 1;
}
