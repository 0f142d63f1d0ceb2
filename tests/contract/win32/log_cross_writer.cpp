// The Windows half of the log cross-check (log_cross_check.sh): writes a log file with the
// module's log sink (reder_log_sink, log_cipher_stream, log_format as the DLL has them), and the
// bodies it logged as plain text, for the Linux nimbo-log-reader's output to be compared with.
//
//   log_cross_writer.exe LOG_DIR EXPECTED_FILE
//
// Prints the ECDH route the log key took (fixed_ephemeral_ecdh.cpp) to standard output.
#include <cstdio>
#include <string>

#include "base/reder_log_sink.h"
#include "platform/win32/cng_ecdh.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: log_cross_writer LOG_DIR EXPECTED_FILE\n");
        return 2;
    }
    const bool cng = nimbo::platform::win32::cng_curve_route(nimbo::platform::win32::cng_curve::secp256k1) !=
                     nimbo::platform::win32::cng_route::none;
    std::printf("log key: %s\n", cng ? "CNG secp256k1" : "fixed ephemeral key B (no secp256k1 in this CNG)");

    std::string lines[] = {
        "plain ASCII line",
        "UTF-8: k\xc3\xa4se \xe6\xb0\xb4 \xf0\x9f\x98\x80",
        "tabs\tand \"quotes\" and backslashes C:\\dir\\file.txt",
        std::string(5000, 'w') + " a line longer than one deflate step",
    };
    std::FILE *expected = std::fopen(argv[2], "wb");
    if (!expected) return 3;
    reder_log_sink sink;
    if (!sink.open(argv[1], "cross")) {
        std::fprintf(stderr, "the log sink did not open a file in %s\n", argv[1]);
        return 4;
    }
    int line_no = 100;
    for (int round = 0; round < 50; ++round) {
        for (const auto &l : lines) {
            const std::string msg = l + " #" + std::to_string(round);
            sink.write(reder_log_sink::kInfo, "C:\\src\\cross.cpp", ++line_no, msg);
            const std::string body = reder_log_sink::make_body(reder_log_sink::kInfo, "C:\\src\\cross.cpp", line_no, msg);
            std::fprintf(expected, "%s\n", body.c_str());
        }
    }
    const std::string path = sink.file_path();
    sink.close();
    std::fclose(expected);
    std::printf("wrote %s\n", path.c_str());
    return 0;
}
