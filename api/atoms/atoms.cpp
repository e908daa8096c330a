// Global atoms (one table for the machine) and local atoms (one per
// process): markers samples leave for their other instances, and short
// strings passed between processes.
#include <cstddef>
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/tables.h"
#include "machine/atoms.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kNameCapacity = 128;  // 127 characters and the terminator
constexpr uint32_t kWideNameLimit = 256;
constexpr uint16_t kFirstStringAtom = 0xC001;
constexpr uint64_t kStringAtomFloor = 0xC000;
constexpr uint32_t kErrorNotEnoughMemory = 8;

struct AtomTable {
    EmuAtom** first;
    EmuAtom** last;
};

AtomTable GlobalTable(const CpuContext* context) {
    EmuMachine* machine = ApiCallerMachine(context);
    return {&machine->firstAtom, &machine->lastAtom};
}

AtomTable LocalTable(const CpuContext* context) {
    EmuProcess* process = ApiCallerProcess(context);
    return {&process->firstAtom, &process->lastAtom};
}

bool SameName(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

EmuAtom* FindByName(AtomTable table, const char* name) {
    for (EmuAtom* atom = *table.first; atom; atom = atom->next)
        if (SameName(atom->name, name))
            return atom;
    return nullptr;
}

EmuAtom* FindByValue(AtomTable table, uint16_t value) {
    for (EmuAtom* atom = *table.first; atom; atom = atom->next)
        if (atom->value == value)
            return atom;
    return nullptr;
}

// The value a new string atom takes: 0xC001 plus the entries before it while
// no live entry holds that, else the next free one, wrapping from 0xFFFF to
// 0xC001, so a value is never issued twice. False when every value is held.
bool NextStringValue(AtomTable table, uint16_t* value) {
    static constexpr uint32_t kValues = 0x10000 - kFirstStringAtom;
    uint8_t held[(kValues + 7) / 8] = {};
    uint32_t entries = 0;
    for (EmuAtom* atom = *table.first; atom; atom = atom->next) {
        ++entries;
        if (atom->value >= kFirstStringAtom) {
            const uint32_t index = atom->value - kFirstStringAtom;
            held[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
        }
    }
    const uint32_t start = entries < kValues ? entries : 0;
    for (uint32_t step = 0; step < kValues; ++step) {
        const uint32_t index = (start + step) % kValues;
        if (!(held[index / 8] & (1u << (index % 8)))) {
            *value = static_cast<uint16_t>(kFirstStringAtom + index);
            return true;
        }
    }
    return false;
}

// "#" and at most four characters: the decimal digits up to the first other
// character.
bool NumberedName(const char* name, uint16_t* value) {
    if (name[0] != '#' || std::strlen(name + 1) > 4)
        return false;
    uint32_t number = 0;
    for (const char* digit = name + 1; *digit >= '0' && *digit <= '9'; ++digit)
        number = number * 10 + static_cast<uint32_t>(*digit - '0');
    *value = static_cast<uint16_t>(number);
    return true;
}

EmuAtom* NewAtom(AtomTable table, const char* name, uint16_t value) {
    const size_t length = std::strlen(name);
    auto* atom = static_cast<EmuAtom*>(CrtHeapAlloc(offsetof(EmuAtom, name) + length + 1));
    if (!atom)
        return nullptr;
    std::memset(atom, 0, offsetof(EmuAtom, name));
    std::memcpy(atom->name, name, length + 1);
    atom->value = value;
    EmuAtomAppend(table.first, table.last, atom);
    return atom;
}

ApiStatus NoMemory(CpuContext* context) {
    ApiStoreLastError(context, kErrorNotEnoughMemory);
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus ApiAddAtom(CpuContext* context, AtomTable table, uint64_t argument,
                     GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    if (argument == 0)
        return 0;
    char name[kNameCapacity] = {};
    EmuAtom* atom = nullptr;
    if (argument > 0xFFFF) {
        uint32_t stored = 0;
        if (CpuStatus status =
                EmuReadGuestString(context, mode, argument, kNameCapacity, name, &stored))
            return ApiFault(context, status);
        atom = FindByName(table, name);
        if (!atom) {
            uint16_t value = 0;
            if (!NumberedName(name, &value) && !NextStringValue(table, &value))
                return NoMemory(context);
            atom = NewAtom(table, name, value);
        }
    } else {
        const auto value = static_cast<uint16_t>(argument);
        atom = FindByValue(table, value);
        if (!atom)
            atom = NewAtom(table, "", value);
    }
    if (!atom)
        return NoMemory(context);
    ++atom->references;
    context->gpr[kCpuRax] = atom->value;
    return 0;
}

ApiStatus GetAtomName(CpuContext* context, AtomTable table, const uint64_t* args, bool wide) {
    context->gpr[kCpuRax] = 0;
    const auto value = static_cast<uint16_t>(args[0]);
    const EmuAtom* atom = value ? FindByValue(table, value) : nullptr;
    if (!atom || args[1] == 0)
        return 0;
    uint32_t count = static_cast<uint32_t>(std::strlen(atom->name)) + 1;
    const auto size = static_cast<uint32_t>(args[2]);
    if (size < count)
        count = size;
    if (wide && count > kWideNameLimit)
        count = kWideNameLimit;
    if (count == 0)
        return 0;
    uint8_t text[2 * kNameCapacity] = {};
    const uint32_t unit = wide ? 2 : 1;
    for (uint32_t i = 0; i < count; ++i)
        text[unit * i] = static_cast<uint8_t>(atom->name[i]);
    if (CpuStatus status = context->write(context, args[1], unit * count, text))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = count - 1;
    return 0;
}

ApiStatus DeleteAtom(CpuContext* context, AtomTable table, uint64_t argument) {
    context->gpr[kCpuRax] = 0;
    EmuAtom* atom = FindByValue(table, static_cast<uint16_t>(argument));
    if (atom && atom->references != 0 && --atom->references == 0)
        EmuAtomRemove(table.first, table.last, atom);
    return 0;
}

ApiStatus ApiFindAtom(CpuContext* context, AtomTable table, uint64_t argument,
                      GuestStringMode mode) {
    if (argument < kStringAtomFloor) {
        context->gpr[kCpuRax] = argument;
        return 0;
    }
    context->gpr[kCpuRax] = 0;
    const EmuAtom* atom = nullptr;
    if (argument > 0xFFFF) {
        char name[kNameCapacity] = {};
        uint32_t stored = 0;
        if (CpuStatus status =
                EmuReadGuestString(context, mode, argument, kNameCapacity, name, &stored))
            return ApiFault(context, status);
        atom = FindByName(table, name);
    } else {
        atom = FindByValue(table, static_cast<uint16_t>(argument));
    }
    if (atom && atom->references != 0)
        context->gpr[kCpuRax] = atom->value;
    return 0;
}

}  // namespace

ApiStatus ApiGlobalAddAtomA(CpuContext* context, const uint64_t* args) {
    return ApiAddAtom(context, GlobalTable(context), args[0], kGuestString8);
}
ApiStatus ApiGlobalAddAtomW(CpuContext* context, const uint64_t* args) {
    return ApiAddAtom(context, GlobalTable(context), args[0], kGuestString16To8);
}
ApiStatus ApiAddAtomA(CpuContext* context, const uint64_t* args) {
    return ApiAddAtom(context, LocalTable(context), args[0], kGuestString8);
}
ApiStatus ApiAddAtomW(CpuContext* context, const uint64_t* args) {
    return ApiAddAtom(context, LocalTable(context), args[0], kGuestString16To8);
}

ApiStatus ApiGlobalGetAtomNameA(CpuContext* context, const uint64_t* args) {
    return GetAtomName(context, GlobalTable(context), args, false);
}
ApiStatus ApiGlobalGetAtomNameW(CpuContext* context, const uint64_t* args) {
    return GetAtomName(context, GlobalTable(context), args, true);
}
ApiStatus ApiGetAtomNameA(CpuContext* context, const uint64_t* args) {
    return GetAtomName(context, LocalTable(context), args, false);
}
ApiStatus ApiGetAtomNameW(CpuContext* context, const uint64_t* args) {
    return GetAtomName(context, LocalTable(context), args, true);
}

ApiStatus ApiGlobalDeleteAtom(CpuContext* context, const uint64_t* args) {
    return DeleteAtom(context, GlobalTable(context), args[0]);
}
ApiStatus ApiDeleteAtom(CpuContext* context, const uint64_t* args) {
    return DeleteAtom(context, LocalTable(context), args[0]);
}

ApiStatus ApiGlobalFindAtomA(CpuContext* context, const uint64_t* args) {
    return ApiFindAtom(context, GlobalTable(context), args[0], kGuestString8);
}
ApiStatus ApiGlobalFindAtomW(CpuContext* context, const uint64_t* args) {
    return ApiFindAtom(context, GlobalTable(context), args[0], kGuestString16To8);
}
ApiStatus ApiFindAtomA(CpuContext* context, const uint64_t* args) {
    return ApiFindAtom(context, LocalTable(context), args[0], kGuestString8);
}
ApiStatus ApiFindAtomW(CpuContext* context, const uint64_t* args) {
    return ApiFindAtom(context, LocalTable(context), args[0], kGuestString16To8);
}
