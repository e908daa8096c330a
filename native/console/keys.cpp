#include "native/console/keys.h"

#include "native/console.h"

namespace {

constexpr uint8_t N = 0xFF;  // the key gives no character in this column

struct ConScanRow {
    uint8_t make;
    uint8_t plain;
    uint8_t shift;
    uint8_t ctrl;
    uint8_t alt;
    uint8_t prefix;  // N, or the first of two characters (0x00, 0xE0)
};

// The US layout of the PC BIOS keyboard services. Where the BIOS gives a
// character byte of 0 the row holds the scan byte instead; Alt with a letter
// or a punctuation key, which the BIOS reports as the key's own make code,
// gives nothing here.
constexpr ConScanRow kScanCodes[] = {
    {0x00, N, N, N, N, N},
    {0x01, 0x1B, 0x1B, N, N, N},  // Esc
    {0x02, '1', '!', N, 0x78, N},
    {0x03, '2', '@', N, 0x79, N},
    {0x04, '3', '#', N, 0x7A, N},
    {0x05, '4', '$', N, 0x7B, N},
    {0x06, '5', '%', N, 0x7C, N},
    {0x07, '6', '^', 0x1E, 0x7D, N},
    {0x08, '7', '&', N, 0x7E, N},
    {0x09, '8', '*', N, 0x7F, N},
    {0x0A, '9', '(', N, 0x80, N},
    {0x0B, '0', ')', N, 0x81, N},
    {0x0C, '-', '_', 0x1F, 0x82, N},
    {0x0D, '=', '+', N, 0x83, N},
    {0x0E, 0x08, 0x08, 0x7F, 0x08, N},  // Backspace
    {0x0F, 0x09, N, 0x94, 0xA5, N},     // Tab
    {0x10, 'q', 'Q', 0x11, N, N},
    {0x11, 'w', 'W', 0x17, N, N},
    {0x12, 'e', 'E', 0x05, N, N},
    {0x13, 'r', 'R', 0x12, N, N},
    {0x14, 't', 'T', 0x14, N, N},
    {0x15, 'y', 'Y', 0x19, N, N},
    {0x16, 'u', 'U', 0x15, N, N},
    {0x17, 'i', 'I', 0x09, N, N},
    {0x18, 'o', 'O', 0x0F, N, N},
    {0x19, 'p', 'P', 0x10, N, N},
    {0x1A, '[', '{', 0x1B, N, N},
    {0x1B, ']', '}', 0x1D, N, N},
    {0x1C, 0x0D, 0x0D, 0x0A, N, N},  // Enter
    {0x1D, N, N, N, N, N},           // Ctrl
    {0x1E, 'a', 'A', 0x01, N, N},
    {0x1F, 's', 'S', 0x13, N, N},
    {0x20, 'd', 'D', 0x04, N, N},
    {0x21, 'f', 'F', 0x06, N, N},
    {0x22, 'g', 'G', 0x07, N, N},
    {0x23, 'h', 'H', 0x08, N, N},
    {0x24, 'j', 'J', 0x0A, N, N},
    {0x25, 'k', 'K', 0x0B, N, N},
    {0x26, 'l', 'L', 0x0C, N, N},
    {0x27, ';', ':', N, N, N},
    {0x28, '\'', '"', N, N, N},
    {0x29, '`', '~', N, N, N},
    {0x2A, N, N, N, N, N},  // left Shift
    {0x2B, '\\', '|', 0x1C, N, N},
    {0x2C, 'z', 'Z', 0x1A, N, N},
    {0x2D, 'x', 'X', 0x18, N, N},
    {0x2E, 'c', 'C', 0x03, N, N},
    {0x2F, 'v', 'V', 0x16, N, N},
    {0x30, 'b', 'B', 0x02, N, N},
    {0x31, 'n', 'N', 0x0E, N, N},
    {0x32, 'm', 'M', 0x0D, N, N},
    {0x33, ',', '<', N, N, N},
    {0x34, '.', '>', N, N, N},
    {0x35, '/', '?', N, N, N},
    {0x36, N, N, N, N, N},                 // right Shift
    {0x37, '*', '*', 0x96, N, N},          // keypad *
    {0x38, N, N, N, N, N},                 // Alt
    {0x39, ' ', ' ', ' ', ' ', N},         // Space
    {0x3A, N, N, N, N, N},                 // Caps Lock
    {0x3B, 0x3B, 0x54, 0x5E, 0x68, 0x00},  // F1
    {0x3C, 0x3C, 0x55, 0x5F, 0x69, 0x00},
    {0x3D, 0x3D, 0x56, 0x60, 0x6A, 0x00},
    {0x3E, 0x3E, 0x57, 0x61, 0x6B, 0x00},
    {0x3F, 0x3F, 0x58, 0x62, 0x6C, 0x00},
    {0x40, 0x40, 0x59, 0x63, 0x6D, 0x00},
    {0x41, 0x41, 0x5A, 0x64, 0x6E, 0x00},
    {0x42, 0x42, 0x5B, 0x65, 0x6F, 0x00},
    {0x43, 0x43, 0x5C, 0x66, 0x70, 0x00},
    {0x44, 0x44, 0x5D, 0x67, 0x71, 0x00},  // F10
    {0x45, N, N, N, N, N},                 // Num Lock
    {0x46, N, N, N, N, N},                 // Scroll Lock
    {0x47, 0x47, 0x47, 0x77, 0x97, 0xE0},  // Home
    {0x48, 0x48, 0x48, 0x8D, 0x98, 0xE0},  // Up
    {0x49, 0x49, 0x49, 0x84, 0x99, 0xE0},  // Page Up
    {0x4A, '-', '-', 0x8E, N, N},          // keypad -
    {0x4B, 0x4B, 0x4B, 0x73, 0x9B, 0xE0},  // Left
    {0x4C, 0x4C, 0x4C, 0x8F, N, 0xE0},     // keypad 5
    {0x4D, 0x4D, 0x4D, 0x74, 0x9D, 0xE0},  // Right
    {0x4E, '+', '+', 0x90, N, N},          // keypad +
    {0x4F, 0x4F, 0x4F, 0x75, 0x9F, 0xE0},  // End
    {0x50, 0x50, 0x50, 0x91, 0xA0, 0xE0},  // Down
    {0x51, 0x51, 0x51, 0x76, 0xA1, 0xE0},  // Page Down
    {0x52, 0x52, 0x52, 0x92, 0xA2, 0xE0},  // Insert
    {0x53, 0x53, 0x53, 0x93, 0xA3, 0xE0},  // Delete
    {0x54, N, N, N, N, N},                 // SysRq
    {0x55, N, N, N, N, N},
    {0x56, N, N, N, N, N},
    {0x57, 0x85, 0x87, 0x89, 0x8B, 0xE0},  // F11
    {0x58, 0x86, 0x88, 0x8A, 0x8C, 0xE0},  // F12
    {0x59, N, N, N, N, N},
    {0x5A, N, N, N, N, N},
    {0x5B, N, N, N, N, N},
    {0x5C, N, N, N, N, N},
    {0x5D, N, N, N, N, N},
};
constexpr uint32_t kScanCodeRows = sizeof kScanCodes / sizeof kScanCodes[0];
static_assert(kScanCodeRows == 94);
constexpr bool RowsInOrder() {
    for (uint32_t i = 0; i < kScanCodeRows; ++i) {
        if (kScanCodes[i].make != i) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInOrder());

uint8_t ModifierBit(const KEYBOARD_INPUT_DATA& record) {
    switch (record.MakeCode) {
        case 0x1D:
            return kConCtrl;
        case 0x2A:
            return kConLeftShift;
        case 0x36:
            return kConRightShift;
        case 0x38:
            return kConAlt;
        default:
            return 0;
    }
}

uint8_t Column(const ConScanRow& row, uint8_t modifiers) {
    if ((modifiers & (kConLeftShift | kConRightShift)) != 0) {
        return row.shift;
    }
    if ((modifiers & kConCtrl) != 0) {
        return row.ctrl;
    }
    if ((modifiers & kConAlt) != 0) {
        return row.alt;
    }
    return row.plain;
}

const KEYBOARD_INPUT_DATA& RecordAt(const ConKeyTranslator* keys, uint32_t index) {
    return keys->records[(keys->head + index) % kConQueueRecords];
}

void Remove(ConKeyTranslator* keys, uint32_t count) {
    keys->head = (keys->head + count) % kConQueueRecords;
    keys->count -= count;
}

// One record read after those before it: the character it gives (kConNoKey
// when none) and, for an extended key, its prefix.
uint8_t Apply(const KEYBOARD_INPUT_DATA& record, uint8_t* modifiers, bool* dropNext,
              uint8_t* prefix) {
    *prefix = kConNoKey;
    if (*dropNext) {
        *dropNext = false;
        return kConNoKey;
    }
    const bool make = (record.Flags & KEY_BREAK) == 0;
    // Pause starts with E1 1D; E0 2A is a shift the keyboard adds around
    // gray keys. Each is dropped with the record after it.
    if (make && (((record.Flags & KEY_E1) != 0 && record.MakeCode == 0x1D) ||
                 ((record.Flags & KEY_E0) != 0 && record.MakeCode == 0x2A))) {
        *dropNext = true;
        return kConNoKey;
    }
    const uint8_t bit = ModifierBit(record);
    if (!make) {
        *modifiers &= static_cast<uint8_t>(~bit);
        return kConNoKey;
    }
    *modifiers |= bit;
    if (record.MakeCode >= kScanCodeRows) {
        return kConNoKey;
    }
    const ConScanRow& row = kScanCodes[record.MakeCode];
    const uint8_t character = Column(row, *modifiers);
    if (character != kConNoKey) {
        *prefix = row.prefix;
    }
    return character;
}

}  // namespace

bool ConQueueRecord(ConKeyTranslator* keys, const KEYBOARD_INPUT_DATA& record) {
    if (keys->count == kConQueueRecords) {
        return false;
    }
    keys->records[(keys->head + keys->count) % kConQueueRecords] = record;
    ++keys->count;
    return true;
}

bool ConQueueEmpty(const ConKeyTranslator* keys) {
    return keys->count == 0;
}

uint32_t ConQueueRoom(const ConKeyTranslator* keys) {
    return kConQueueRecords - keys->count;
}

void ConSettleQueue(ConKeyTranslator* keys) {
    uint8_t modifiers = keys->modifiers;
    bool dropNext = false;
    uint32_t settled = 0;
    for (uint32_t walked = 0; walked < keys->count;) {
        uint8_t prefix = kConNoKey;
        if (Apply(RecordAt(keys, walked++), &modifiers, &dropNext, &prefix) != kConNoKey) {
            break;
        }
        // A record that drops the one after it waits for that one.
        if (!dropNext) {
            settled = walked;
            keys->modifiers = modifiers;
        }
    }
    Remove(keys, settled);
}

uint8_t ConTranslateQueued(ConKeyTranslator* keys, bool consume) {
    if (keys->pushedBack != kConNoKey) {
        const uint8_t character = keys->pushedBack;
        if (consume) {
            keys->pushedBack = kConNoKey;
        }
        return character;
    }
    // A look ahead works on copies, so the queue and the modifiers stay as
    // they are until the keys are read.
    uint8_t modifiers = keys->modifiers;
    bool dropNext = false;
    uint8_t character = kConNoKey;
    uint8_t prefix = kConNoKey;
    uint32_t walked = 0;
    while (walked < keys->count && character == kConNoKey) {
        character = Apply(RecordAt(keys, walked++), &modifiers, &dropNext, &prefix);
    }
    if (consume) {
        Remove(keys, walked);
        keys->modifiers = modifiers;
        if (character != kConNoKey && prefix != kConNoKey) {
            keys->pushedBack = character;
            character = prefix;
        }
    }
    return character;
}
