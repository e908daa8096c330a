// A program with the C run-time's own start-up code: the machine stops it at
// the first start-up routine it does not emulate, before main.
#include <stdio.h>

int main(void) {
    puts("never printed");
    return 7;
}
