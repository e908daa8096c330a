// What the C-runtime string handlers and the character and locale handlers
// share: the bounds of their guest reads, the ASCII case tables, counts and
// host buffers.
#pragma once

#include <array>
#include <cstdint>

#include "api/guest.h"
#include "api/tables.h"
#include "cpu/cpu.h"
#include "machine/emu.h"
#include "machine/vm.h"
#include "native/crt.h"

// How much of a guest string each kind of operation looks at. Strings are
// read into fixed host buffers, so these bounds are part of the behaviour.
constexpr uint32_t kApiMeasureLimit = 0x10000;  // lengths, copies, concatenations, duplicates
constexpr uint32_t kApiCompareLimit = 8191;     // compares, 8 KB buffers
constexpr uint32_t kApiSearchLimit = 259;       // searches, spans, case changes, parsing

constexpr std::array<uint8_t, 256> ApiCaseTable(uint8_t from, uint8_t to) {
    std::array<uint8_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < 26; ++i) table[from + i] = static_cast<uint8_t>(to + i);
    return table;
}

// A-Z to a-z and back; every other byte maps to itself.
inline constexpr std::array<uint8_t, 256> kApiLowerCase = ApiCaseTable('A', 'a');
inline constexpr std::array<uint8_t, 256> kApiUpperCase = ApiCaseTable('a', 'A');

// ASCII only: a unit of 0x100 or more is kept.
inline uint16_t ApiMapAscii(const std::array<uint8_t, 256>& table, uint16_t unit) {
    return unit < 0x100 ? table[unit] : unit;
}

// The Char functions map the low byte of a unit and keep its high byte.
inline uint16_t ApiMapLowByte(const std::array<uint8_t, 256>& table, uint16_t unit) {
    return static_cast<uint16_t>((unit & 0xFF00) | table[unit & 0xFF]);
}

// Bytes per guest character of a reading mode.
inline uint32_t ApiGuestWidth(GuestStringMode mode) {
    return mode & kGuestString16 ? 2 : 1;
}

// A count the Parts take as 32 bits: a 64-bit caller's count above
// 0xFFFFFFFF stays 0xFFFFFFFF rather than losing its high half.
inline uint32_t ApiCount32(uint64_t value) {
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// A signed 32-bit parameter (int): the low half of the register or slot.
inline int32_t ApiInt32(uint64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

inline uint64_t ApiSignExtend(int32_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// A host buffer from the process heap of the host; empty when none could be had.
class ApiHostBuffer {
public:
    explicit ApiHostBuffer(uint64_t size) : data_(static_cast<uint8_t*>(CrtHeapAlloc(size ? size : 1))) {}
    ~ApiHostBuffer() {
        if (data_)
            CrtHeapFree(data_);
    }
    ApiHostBuffer(const ApiHostBuffer&) = delete;
    ApiHostBuffer& operator=(const ApiHostBuffer&) = delete;

    uint8_t* data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    uint8_t* data_;
};


// Reads at most `limit` characters of a guest string into `buffer` (room for
// limit + 1 units of the host width) and gives their count.
CpuStatus ApiReadText(CpuContext* context, GuestStringMode mode, uint64_t address, uint32_t limit,
                      uint8_t* buffer, uint32_t* count);

// The compare workers: limit -1 (any negative) means none; they set RAX to
// the difference of the first differing characters and return the status.
ApiStatus ApiStrCompare(CpuContext* context, uint64_t first, uint64_t second, int32_t limit,
                        bool caseSensitive);
ApiStatus ApiWcsCompare(CpuContext* context, uint64_t first, uint64_t second, int32_t limit,
                        bool caseSensitive);

// strcat and wcscat, shared with lstrcat: width 1 or 2.
CpuStatus ApiAppendString(CpuContext* context, uint64_t destination, uint64_t source,
                          uint32_t width);

// The guest address of the first variadic argument of a cdecl call with
// `fixed` arguments before it.
uint64_t ApiVariadicList(CpuContext* context, uint32_t fixed);

// A block of the process's default heap, without the allocators' last error
// or register effects; 0 when none.
uint64_t ApiDefaultHeapAlloc(CpuContext* context, uint64_t size);
bool ApiDefaultHeapFree(CpuContext* context, uint64_t address);
