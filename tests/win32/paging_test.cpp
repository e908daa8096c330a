#include <gtest/gtest.h>

#include <string>

#include "win32/win32.h"

namespace {

using namespace std::string_literals;

TEST(PagingFiles, ExistingPageFilesLoseTheirNtPrefix) {
    const std::u16string value = u"\\??\\C:\\pagefile.sys\0D:\\swap\\page.sys\0\0"s;
    W32PagingList list;
    ASSERT_TRUE(W32PagingListFromExisting(&list, value.data(), value.size()));
    EXPECT_TRUE(W32PagingListHas(list, u"c:\\PAGEFILE.SYS"));
    EXPECT_TRUE(W32PagingListHas(list, u"d:\\swap\\page.sys"));
    EXPECT_FALSE(W32PagingListHas(list, u"C:\\pagefile.sy"));
    EXPECT_FALSE(W32PagingListHas(list, u"C:\\pagefile.sys2"));
}

TEST(PagingFiles, PagingFilesGiveTheirFirstPathOnly) {
    const std::u16string value = u"C:\\pagefile.sys 1536 3072\0D:\\pagefile.sys 100 200\0\0"s;
    W32PagingList list;
    ASSERT_TRUE(W32PagingListFromPagingFiles(&list, value.data(), value.size()));
    EXPECT_TRUE(W32PagingListHas(list, u"C:\\pagefile.sys"));
    EXPECT_FALSE(W32PagingListHas(list, u"D:\\pagefile.sys"));
}

TEST(PagingFiles, TheListHolds512CharactersAndDropsWhatDoesNotFit) {
    // Three entries of 200 characters: the third does not fit.
    const std::u16string a(200, u'a'), b(200, u'b'), c(200, u'c');
    const std::u16string value = a + u"\0"s + b + u"\0"s + c + u"\0\0"s;
    W32PagingList list;
    ASSERT_TRUE(W32PagingListFromExisting(&list, value.data(), value.size()));
    EXPECT_TRUE(W32PagingListHas(list, a.c_str()));
    EXPECT_TRUE(W32PagingListHas(list, b.c_str()));
    EXPECT_FALSE(W32PagingListHas(list, c.c_str()));
    // A value without its closing NULs, and a bare prefix, stay inside.
    const std::u16string cut = u"\\??\\C:\\p.sys\0\\?"s;
    ASSERT_TRUE(W32PagingListFromExisting(&list, cut.data(), cut.size()));
    EXPECT_TRUE(W32PagingListHas(list, u"C:\\p.sys"));
    EXPECT_FALSE(W32PagingListHas(list, u""));
    const std::u16string empty = u"\0"s;
    EXPECT_FALSE(W32PagingListFromExisting(&list, empty.data(), empty.size()));
    EXPECT_FALSE(W32PagingListHas(list, u"C:\\pagefile.sys"));
}

}  // namespace
