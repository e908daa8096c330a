// The console's key queue and its translation into characters, apart from
// the devices that fill the queue, so that scripted records can drive it.
#pragma once

#include <cstdint>

#include "nt/device.h"

// Modifier bits.
constexpr uint8_t kConRightShift = 0x1;
constexpr uint8_t kConLeftShift = 0x2;
constexpr uint8_t kConCtrl = 0x4;
constexpr uint8_t kConAlt = 0x8;

// Records of one read from a keyboard.
constexpr uint32_t kConReadRecords = 10;
// The queue holds one read from each of the 64 keyboards. Like a keyboard
// class device's own buffer it has a fixed size, so that keys that come
// faster than the program reads them (an endless input stream) cost neither
// memory nor time: reads are issued only while there is room for them.
constexpr uint32_t kConQueueRecords = 64 * kConReadRecords;

struct ConKeyTranslator {
    KEYBOARD_INPUT_DATA records[kConQueueRecords];  // a ring from `head`
    uint32_t head = 0;
    uint32_t count = 0;
    uint8_t modifiers = 0;
    uint8_t pushedBack = 0xFF;  // the second character of an extended key
};

// False when the queue is full (the record is lost).
bool ConQueueRecord(ConKeyTranslator* keys, const KEYBOARD_INPUT_DATA& record);
bool ConQueueEmpty(const ConKeyTranslator* keys);
// Records that can still be queued.
uint32_t ConQueueRoom(const ConKeyTranslator* keys);
// Takes the records at the front that give no character (modifiers, breaks,
// unknown codes) into the modifiers, as reading them would, so that a queue
// full of them (a held shift) makes room for the keys behind them. The
// characters later read are the same.
void ConSettleQueue(ConKeyTranslator* keys);
// The next character from the pushed-back one or the queue, 0xFF when none.
// Only a consuming call removes records, changes the modifiers or pushes a
// character back.
uint8_t ConTranslateQueued(ConKeyTranslator* keys, bool consume);
