// nimbo-contract-http-peer: the HTTP peer of the contract suite as a program, for the Windows
// build's tests under Wine (win32/with_http_peer.sh). Prints "PORT TLS_PORT" on one line, then
// serves until its standard input ends.
#include <cstdio>
#include <string>

#include "http_peer.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nimbo-contract-http-peer SCRATCH_DIR\n");
        return 2;
    }
    contract::http_peer peer;
    if (!peer.start(argv[1])) {
        std::fprintf(stderr, "nimbo-contract-http-peer: cannot start\n");
        return 1;
    }
    std::printf("%u %u\n", peer.port(), peer.tls_port());
    std::fflush(stdout);
    char buf[256];
    while (std::fgets(buf, sizeof(buf), stdin)) {
    }
    peer.stop();
    return 0;
}
