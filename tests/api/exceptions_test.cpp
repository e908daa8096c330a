// The context and exception handlers in the three forms: the forwarders that
// continue in ntdll's code, the raises and the frames they push, and the
// thread-context calls.
#include <gtest/gtest.h>

#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

struct Exceptions : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Result(const char* module, const char* api, const Args& args) {
        EXPECT_EQ(h.Invoke(module, api, args), kCpuStatusRipSet) << api;
        return h.Rax() & (h.Wide() ? ~0ull : 0xFFFFFFFFull);
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Exceptions, ::testing::ValuesIn(kForms), FormNamer());

// kernel32's vectored-handler calls run ntdll's list on the caller's stack
// and come back to the caller: the handler is its own handle, four at most.
TEST_P(Exceptions, VectoredHandlersAreKeptByNtdllsList) {
    const uint64_t handlers[] = {0x401000, 0x401100, 0x401200, 0x401300};
    for (uint64_t handler : handlers)
        EXPECT_EQ(Result("kernel32.dll", "AddVectoredExceptionHandler", {1, handler}), handler);
    EXPECT_EQ(Result("kernel32.dll", "AddVectoredExceptionHandler", {0, 0x401400}), 0u);
    EXPECT_EQ(Result("kernel32.dll", "RemoveVectoredExceptionHandler", {handlers[2]}), 1u);
    EXPECT_EQ(Result("kernel32.dll", "RemoveVectoredExceptionHandler", {handlers[2]}), 0u);
    EXPECT_EQ(Result("kernel32.dll", "AddVectoredExceptionHandler", {0, 0x401400}), 0x401400u);
}

}  // namespace
