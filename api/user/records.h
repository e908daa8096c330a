// The user32 and gdi32 records the handlers read and write, at their offsets
// in the two layouts (x86, x64).
#pragma once

#include <cstdint>

namespace apiuser {

struct WndClassLayout {
    uint32_t size;
    uint32_t procedure;
    uint32_t className;
};
constexpr WndClassLayout kWndClass32 = {40, 4, 36};
constexpr WndClassLayout kWndClass64 = {72, 8, 64};
constexpr WndClassLayout kWndClassEx32 = {48, 8, 40};
constexpr WndClassLayout kWndClassEx64 = {80, 8, 64};

// CREATESTRUCT, kept in the calling thread's TEB while WM_CREATE runs.
struct CreateStructLayout {
    uint32_t size;
    uint32_t createParams;
    uint32_t instance;
    uint32_t menu;
    uint32_t parent;
    uint32_t cy;
    uint32_t cx;
    uint32_t y;
    uint32_t x;
    uint32_t style;
    uint32_t name;
    uint32_t className;
    uint32_t exStyle;
};
constexpr CreateStructLayout kCreateStruct32 = {48, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44};
constexpr CreateStructLayout kCreateStruct64 = {80, 0, 8, 16, 24, 32, 36, 40, 44, 48, 56, 64, 72};
constexpr uint32_t kTebCreateStruct32 = 0xC00;
constexpr uint32_t kTebCreateStruct64 = 0x1268;

struct MsgLayout {
    uint32_t size;
    uint32_t message;
    uint32_t wParam;
    uint32_t lParam;
    uint32_t time;
    uint32_t pt;
};
constexpr MsgLayout kMsg32 = {28, 4, 8, 12, 16, 20};
constexpr MsgLayout kMsg64 = {48, 8, 16, 24, 32, 36};

struct PaintStructLayout {
    uint32_t size;
    uint32_t dc;
};
constexpr PaintStructLayout kPaintStruct32 = {64, 0};
constexpr PaintStructLayout kPaintStruct64 = {72, 0};

// BITMAPINFOHEADER, the same in both layouts; CreateDIBSection reads 44 bytes.
constexpr uint32_t kBitmapInfoRead = 44;
constexpr uint32_t kBitmapWidth = 4;
constexpr uint32_t kBitmapHeight = 8;
constexpr uint32_t kBitmapBitCount = 14;
constexpr uint32_t kBitmapSizeImage = 20;

}  // namespace apiuser
