#include <gtest/gtest.h>

#include <cstring>

#include "native/crt.h"
#include "native/shared.h"

namespace {

TEST(CrtHeap, AllocatesResizesAndFrees) {
    auto* block = static_cast<uint8_t*>(CrtHeapRealloc(nullptr, 16));
    ASSERT_NE(block, nullptr);
    CrtMemSet(block, 0xAB, 16);
    block = static_cast<uint8_t*>(CrtHeapRealloc(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[15], 0xAB);
    EXPECT_TRUE(CrtHeapFree(block));
    EXPECT_TRUE(CrtHeapFree(nullptr));
    CrtFree(nullptr);
    void* zero = CrtAlloc(0);
    EXPECT_NE(zero, nullptr);
    CrtFree(zero);
}

TEST(CrtMemory, CompareCopyMove) {
    const uint8_t a[] = {1, 2, 3, 200};
    const uint8_t b[] = {1, 2, 3, 100};
    const uint8_t c[] = {1, 9, 3, 100};
    EXPECT_EQ(CrtMemCmp(a, b, 0), 0);
    EXPECT_EQ(CrtMemCmp(a, b, 3), 0);
    EXPECT_EQ(CrtMemCmp(a, b, 4), 100);
    EXPECT_EQ(CrtMemCmp(a, c, 4), -7);

    char overlap[] = "abcdef";
    CrtMemMove(overlap + 1, overlap, 4);
    EXPECT_STREQ(overlap, "aabcdf");
    char dst[4] = {};
    EXPECT_EQ(CrtMemCpy(dst, "xyz", 3), dst);
    EXPECT_STREQ(dst, "xyz");
}

TEST(CrtByteText, SearchCopyCompare) {
    const char* text = "a/b/c";
    EXPECT_EQ(CrtStrChr(text, '/'), text + 1);
    EXPECT_EQ(CrtStrRChr(text, '/'), text + 3);
    EXPECT_EQ(CrtStrChr(text, 0), text + 5);
    EXPECT_EQ(CrtStrRChr(text, 0), text + 5);
    EXPECT_EQ(CrtStrChr(text, 'z'), nullptr);
    EXPECT_EQ(CrtStrRChr(text, 'z'), nullptr);

    char six[6];
    std::memset(six, 'Q', sizeof six);
    CrtStrNCpy(six, "abc", 6);
    EXPECT_EQ(std::memcmp(six, "abc\0\0\0", 6), 0);
    CrtStrNCpy(six, "abcdefgh", 6);
    EXPECT_EQ(std::memcmp(six, "abcdef", 6), 0);

    EXPECT_EQ(CrtStrICmp("RemoverVirut", "removervirut"), 0);
    EXPECT_LT(CrtStrICmp("abc", "abd"), 0);
    EXPECT_GT(CrtStrICmp("abc", "ab"), 0);
    // Only ASCII letters fold.
    EXPECT_NE(CrtStrICmp("\xC9", "\xE9"), 0);
    EXPECT_EQ(CrtStrICmp("[", "{"), '[' - '{');
}

TEST(SharedTypes, StatusTextsAndStubs) {
    EXPECT_EQ(std::u16string(TaskStatusText(TaskStatusEmpty)), u"");
    EXPECT_EQ(std::u16string(TaskStatusText(TaskStatusInfectedCantClean)), u"Infected (Can't clean)");
    EXPECT_EQ(std::u16string(TaskStatusText(TaskStatusIncorrect)), u"Incorrect");
    EXPECT_EQ(TaskStatusText(TaskStatusNone), nullptr);
    EXPECT_EQ(TaskStatusText(kTaskStatusCount), nullptr);

    int (*slot)(void*, int) = StubNotSupported;
    EXPECT_EQ(static_cast<uint32_t>(slot(nullptr, 1)), kResultNotSupported);
    bool (*check)(const char*) = StubReturnTrue;
    EXPECT_TRUE(check("x"));
    check = StubReturnFalse;
    EXPECT_FALSE(check("x"));
    uint32_t (*zero)() = StubReturnZero;
    EXPECT_EQ(zero(), 0u);
}

}  // namespace
