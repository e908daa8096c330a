// What the string, memory, formatting and locale handler tests share.
#pragma once

#include <gtest/gtest.h>

#include "machine/vm.h"
#include "tests/api/support/harness.h"

namespace apitest {

// A committed read-write region of its own, for buffers beyond the scratch pages.
inline uint64_t Region(Harness& h, uint64_t size) {
    uint64_t base = 0;
    EXPECT_EQ(EmuVmAllocate(h.process, &base, size, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE),
              0);
    return base;
}

// The call's RAX; a status other than 0 fails the test.
inline uint64_t Answer(Harness& h, const char* module, const char* api, const Args& args) {
    EXPECT_EQ(h.Call(module, api, args), 0) << api;
    return h.Rax();
}

}  // namespace apitest
