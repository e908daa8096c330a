// A program that only waits: the running process the live-system tests find
// by its name and its entry code, and end.
#include <windows.h>

int main() {
    Sleep(60000);
    return 0;
}
