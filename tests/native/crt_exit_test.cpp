#include <gtest/gtest.h>

#include <string>

#include "native/crt.h"

namespace {

std::string g_calls;

void HandlerA() { g_calls += 'a'; }
void HandlerB() { g_calls += 'b'; }
void HandlerC() { g_calls += 'c'; }
void InitRegistersC() {
    g_calls += 'i';
    CrtRegisterExitHandler(HandlerC);
}

TEST(CrtExitHandlers, RunLastRegisteredFirstThenEmpty) {
    g_calls.clear();
    const CrtHandler initializers[] = {InitRegistersC, nullptr, HandlerA};
    CrtRunStaticInitializers(initializers);
    EXPECT_EQ(g_calls, "ia");
    EXPECT_EQ(CrtRegisterExitHandler(HandlerA), 0);
    EXPECT_EQ(CrtRegisterExitHandler(HandlerB), 0);
    g_calls.clear();
    CrtRunExitHandlers();
    EXPECT_EQ(g_calls, "bac");
    g_calls.clear();
    CrtRunExitHandlers();
    EXPECT_EQ(g_calls, "");
}

TEST(CrtExitHandlers, NullAndTheThirtyThirdAreRefused) {
    CrtRunStaticInitializers({});
    EXPECT_EQ(CrtRegisterExitHandler(nullptr), -1);
    for (int i = 0; i < kCrtMaxExitHandlers; ++i) {
        ASSERT_EQ(CrtRegisterExitHandler(HandlerA), 0);
    }
    EXPECT_EQ(CrtRegisterExitHandler(HandlerB), -1);
    g_calls.clear();
    CrtRunExitHandlers();
    EXPECT_EQ(g_calls, std::string(kCrtMaxExitHandlers, 'a'));
}

TEST(CrtExitHandlers, StaticInitializersEmptyTheTable) {
    CrtRunStaticInitializers({});
    CrtRegisterExitHandler(HandlerA);
    CrtRunStaticInitializers({});
    g_calls.clear();
    CrtRunExitHandlers();
    EXPECT_EQ(g_calls, "");
}

}  // namespace
