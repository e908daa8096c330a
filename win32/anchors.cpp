// Anchor arithmetic of the resizable main dialog: integer halves and percent
// products truncate, as the dialog computes them.
#include "win32/win32.h"

W32AnchorEdges W32AnchorFromFlags(uint32_t flags, const W32Rect& reference, const W32Rect& control) {
    const int32_t halfWidth = (reference.right - reference.left) / 2;
    const int32_t halfHeight = (reference.bottom - reference.top) / 2;
    W32AnchorEdges edges{kAnchorNone, 0, kAnchorNone, 0, kAnchorNone, 0, kAnchorNone, 0};
    if ((flags & kAnchorLeftCentre) != 0) {
        edges.leftMode = 50;
        edges.leftOffset = control.left - halfWidth - reference.left;
    } else if ((flags & kAnchorLeft) != 0) {
        edges.leftMode = 0;
        edges.leftOffset = control.left - reference.left;
    }
    if ((flags & kAnchorTopMiddle) != 0) {
        edges.topMode = 50;
        edges.topOffset = control.top - halfHeight - reference.top;
    } else if ((flags & kAnchorTop) != 0) {
        edges.topMode = 0;
        edges.topOffset = control.top - reference.top;
    }
    if ((flags & kAnchorRightCentre) != 0) {
        edges.rightMode = 50;
        edges.rightOffset = reference.left + halfWidth - control.right;
    } else if ((flags & kAnchorRight) != 0) {
        edges.rightMode = 100;
        edges.rightOffset = reference.right - control.right;
    }
    if ((flags & kAnchorBottomMiddle) != 0) {
        edges.bottomMode = 50;
        edges.bottomOffset = reference.top + halfHeight - control.bottom;
    } else if ((flags & kAnchorBottom) != 0) {
        edges.bottomMode = 100;
        edges.bottomOffset = reference.bottom - control.bottom;
    }
    return edges;
}

namespace {

// One axis: the near edge's position and the extent.
void PlaceAxis(int32_t nearMode, int32_t nearOffset, int32_t farMode, int32_t farOffset,
               int32_t size, int32_t current, int32_t extent, int32_t* position,
               int32_t* length) {
    *position = nearMode == kAnchorNone ? current : nearMode * size / 100 + nearOffset;
    *length = extent;
    if (farMode != kAnchorNone) {
        const int32_t far = farMode * size / 100 - farOffset;
        if (nearMode == kAnchorNone) {
            *position = far - extent;  // keeps its size and follows the far edge
        }
        *length = far - *position;
    }
}

}  // namespace

W32Placement W32AnchorTarget(const W32AnchorEdges& edges, int32_t width, int32_t height,
                             int32_t originX, int32_t originY, const W32Rect& control) {
    W32Placement target{};
    PlaceAxis(edges.leftMode, edges.leftOffset, edges.rightMode, edges.rightOffset, width,
              control.left - originX, control.right - control.left, &target.x, &target.width);
    PlaceAxis(edges.topMode, edges.topOffset, edges.bottomMode, edges.bottomOffset, height,
              control.top - originY, control.bottom - control.top, &target.y, &target.height);
    return target;
}
