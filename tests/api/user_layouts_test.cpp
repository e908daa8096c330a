// The user32 and gdi32 records the window, message and drawing handlers read
// and write, against mingw-w64's headers in both compilers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/user/records.h"
#include "tests/machine/support/cross_compile.h"

namespace {

using namespace apiuser;

struct Check {
    std::string expression;
    uint32_t value;
};

std::vector<Check> Checks(bool wide) {
    const WndClassLayout& c = wide ? kWndClass64 : kWndClass32;
    const WndClassLayout& e = wide ? kWndClassEx64 : kWndClassEx32;
    const CreateStructLayout& s = wide ? kCreateStruct64 : kCreateStruct32;
    const MsgLayout& m = wide ? kMsg64 : kMsg32;
    const PaintStructLayout& p = wide ? kPaintStruct64 : kPaintStruct32;
    return {
        {"sizeof(WNDCLASSA)", c.size},
        {"sizeof(WNDCLASSW)", c.size},
        {"offsetof(WNDCLASSA, lpfnWndProc)", c.procedure},
        {"offsetof(WNDCLASSA, lpszClassName)", c.className},
        {"sizeof(WNDCLASSEXA)", e.size},
        {"sizeof(WNDCLASSEXW)", e.size},
        {"offsetof(WNDCLASSEXA, lpfnWndProc)", e.procedure},
        {"offsetof(WNDCLASSEXW, lpszClassName)", e.className},
        {"sizeof(CREATESTRUCTA)", s.size},
        {"offsetof(CREATESTRUCTA, lpCreateParams)", s.createParams},
        {"offsetof(CREATESTRUCTA, hInstance)", s.instance},
        {"offsetof(CREATESTRUCTA, hMenu)", s.menu},
        {"offsetof(CREATESTRUCTA, hwndParent)", s.parent},
        {"offsetof(CREATESTRUCTA, cy)", s.cy},
        {"offsetof(CREATESTRUCTA, cx)", s.cx},
        {"offsetof(CREATESTRUCTA, y)", s.y},
        {"offsetof(CREATESTRUCTA, x)", s.x},
        {"offsetof(CREATESTRUCTA, style)", s.style},
        {"offsetof(CREATESTRUCTA, lpszName)", s.name},
        {"offsetof(CREATESTRUCTA, lpszClass)", s.className},
        {"offsetof(CREATESTRUCTA, dwExStyle)", s.exStyle},
        {"sizeof(MSG)", m.size},
        {"offsetof(MSG, message)", m.message},
        {"offsetof(MSG, wParam)", m.wParam},
        {"offsetof(MSG, lParam)", m.lParam},
        {"offsetof(MSG, time)", m.time},
        {"offsetof(MSG, pt)", m.pt},
        {"sizeof(PAINTSTRUCT)", p.size},
        {"offsetof(PAINTSTRUCT, hdc)", p.dc},
        {"offsetof(BITMAPINFOHEADER, biWidth)", kBitmapWidth},
        {"offsetof(BITMAPINFOHEADER, biHeight)", kBitmapHeight},
        {"offsetof(BITMAPINFOHEADER, biBitCount)", kBitmapBitCount},
        {"offsetof(BITMAPINFOHEADER, biSizeImage)", kBitmapSizeImage},
        {"sizeof(BITMAPINFO)", kBitmapInfoRead},
    };
}

bool Compiles(const char* compiler, const std::vector<Check>& checks, std::string* messages) {
    std::string source = "#include <windows.h>\n#include <stddef.h>\n";
    int line = 0;
    for (const Check& check : checks)
        source += "_Static_assert(" + check.expression + " == " + std::to_string(check.value) +
                  "u, \"check " + std::to_string(line++) + ": " + check.expression + "\");\n";
    return machinetest::CrossCompiles(compiler, "", source, "user_layouts", messages);
}

TEST(UserRecordLayouts, MatchTheCrossCompilersHeaders) {
    std::string messages;
    EXPECT_TRUE(Compiles("i686-w64-mingw32-gcc", Checks(false), &messages)) << messages;
    EXPECT_TRUE(Compiles("x86_64-w64-mingw32-gcc", Checks(true), &messages)) << messages;
}

}  // namespace
