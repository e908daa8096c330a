#include "native/crt.h"

namespace {
// The run-time layer's exit-handler table, like the C library's atexit list.
struct ExitTable {
    CrtHandler slots[kCrtMaxExitHandlers];
    int count;
};
ExitTable g_exit_table{};
}  // namespace

void CrtRunStaticInitializers(std::span<const CrtHandler> initializers) {
    g_exit_table = ExitTable{};
    for (CrtHandler init : initializers) {
        if (init != nullptr) {
            init();
        }
    }
}

int CrtRegisterExitHandler(CrtHandler handler) {
    if (handler == nullptr || g_exit_table.count >= kCrtMaxExitHandlers) {
        return -1;
    }
    g_exit_table.slots[g_exit_table.count++] = handler;
    return 0;
}

void CrtRunExitHandlers() {
    while (g_exit_table.count > 0) {
        CrtHandler handler = g_exit_table.slots[--g_exit_table.count];
        handler();
    }
    g_exit_table = ExitTable{};
}
