// seal-sockets PROGRAM [ARGUMENTS...]: runs the program with no new
// privileges under a filter that kills it at any socket system call, so a
// run shows that nothing it does reaches a host socket.
#include <unistd.h>

#include <cstdio>

#include "tests/support/socket_seal.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: seal-sockets PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    if (!SealSocketCalls()) {
        std::perror("seal-sockets: seccomp");
        return 3;
    }
    execv(argv[1], argv + 1);
    std::perror("seal-sockets: exec");
    return 127;
}
