#include "native/linux/entry.h"

int main(int argc, char** argv) {
    return LinuxMain(argc, argv);
}
