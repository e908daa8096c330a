#include <gtest/gtest.h>

#include "win32/win32.h"

namespace {

// A dialog whose client area sits at (100, 50) on screen, 400 x 300, with a
// control at client (20, 30)-(120, 60); the dialog then grows to 500 x 360.
constexpr W32Rect kClient{100, 50, 500, 350};
constexpr W32Rect kControl{120, 80, 220, 110};

W32Placement Grown(uint32_t flags, int32_t width = 500, int32_t height = 360) {
    const W32AnchorEdges edges = W32AnchorFromFlags(flags, kClient, kControl);
    return W32AnchorTarget(edges, width, height, kClient.left, kClient.top, kControl);
}

TEST(Anchors, EdgesKeepTheirDistances) {
    struct Case {
        uint32_t flags;
        W32Placement expected;
    } const cases[] = {
        {0, {20, 30, 100, 30}},  // unanchored: stays
        {kAnchorLeft | kAnchorRight, {20, 30, 200, 30}},  // widens by the 100 the dialog does
        {kAnchorRight, {120, 30, 100, 30}},  // keeps width and distance to the right
        {kAnchorLeft | kAnchorBottom, {20, 90, 100, 30}},  // keeps x and distance to the bottom
        {kAnchorTop | kAnchorBottom, {20, 30, 100, 90}},
        {kAnchorLeft | kAnchorLeftCentre, {70, 30, 100, 30}},  // the centre flag wins
        {kAnchorLeftCentre | kAnchorRightCentre, {70, 30, 100, 30}},
        {kAnchorTopMiddle | kAnchorBottomMiddle, {20, 60, 100, 30}},
    };
    for (const Case& c : cases) {
        const W32Placement p = Grown(c.flags);
        EXPECT_EQ(p.x, c.expected.x) << c.flags;
        EXPECT_EQ(p.y, c.expected.y) << c.flags;
        EXPECT_EQ(p.width, c.expected.width) << c.flags;
        EXPECT_EQ(p.height, c.expected.height) << c.flags;
    }
}

TEST(Anchors, CentreAnchorsTruncateOddSizes) {
    // A 401 x 301 client: halves are 200 and 150, truncated.
    constexpr W32Rect odd{100, 50, 501, 351};
    const W32AnchorEdges edges =
        W32AnchorFromFlags(kAnchorLeftCentre | kAnchorRightCentre, odd, kControl);
    EXPECT_EQ(edges.leftMode, 50);
    EXPECT_EQ(edges.leftOffset, 120 - 200 - 100);
    EXPECT_EQ(edges.rightOffset, 100 + 200 - 220);
    // At 403 wide the centre is 201 (403 x 50 / 100 truncated).
    const W32Placement p = W32AnchorTarget(edges, 403, 301, odd.left, odd.top, kControl);
    EXPECT_EQ(p.x, 201 - 180);
    EXPECT_EQ(p.width, (201 - 80) - p.x);
}

TEST(Anchors, UnsetEdgesAreMarkedNone) {
    const W32AnchorEdges edges = W32AnchorFromFlags(kAnchorRight, kClient, kControl);
    EXPECT_EQ(edges.leftMode, kAnchorNone);
    EXPECT_EQ(static_cast<uint32_t>(edges.topMode), 0x80000000u);
    EXPECT_EQ(edges.rightMode, 100);
    EXPECT_EQ(edges.rightOffset, 500 - 220);
}

}  // namespace
