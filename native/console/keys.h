// The console's key queue and its translation into characters, apart from
// the devices that fill the queue, so that scripted records can drive it.
#pragma once

#include <cstdint>

#include "nt/device.h"

struct ConKeyNode {
    ConKeyNode* prev;
    ConKeyNode* next;
    KEYBOARD_INPUT_DATA record;
};

// Modifier bits.
constexpr uint8_t kConRightShift = 0x1;
constexpr uint8_t kConLeftShift = 0x2;
constexpr uint8_t kConCtrl = 0x4;
constexpr uint8_t kConAlt = 0x8;

struct ConKeyTranslator {
    ConKeyNode* head = nullptr;
    ConKeyNode* tail = nullptr;
    uint8_t modifiers = 0;
    uint8_t pushedBack = 0xFF;  // the second character of an extended key
};

// False when memory ran out (the record is lost).
bool ConQueueRecord(ConKeyTranslator* keys, const KEYBOARD_INPUT_DATA& record);
void ConFreeQueue(ConKeyTranslator* keys);
bool ConQueueEmpty(const ConKeyTranslator* keys);
// The next character from the pushed-back one or the queue, 0xFF when none.
// Only a consuming call removes records, changes the modifiers or pushes a
// character back.
uint8_t ConTranslateQueued(ConKeyTranslator* keys, bool consume);
