// Object creation, names, references and destruction, and the capture of
// guest UNICODE_STRINGs.
#include <cstring>

#include "machine/objects.h"
#include "native/crt.h"

namespace {

// Rows 1-29 are the Windows kernel's object types in its own order; 30 and 31
// are port-like types nothing makes; 32 file search, 33 socket, 34 snapshot.
constexpr ObjectTypeRow kTypeRows[kEmuObjectTypeCount] = {
    {0, 0, 0, 0, 0, 0},
    {0x100, 0x20000, 0x20000, 0x20000, 0xF0001, 0x1F0001},        // Type
    {0x100, 0x20003, 0x2000C, 0x20003, 0xF000F, 0xF000F},         // Directory
    {0x100, 0x20001, 0x20000, 0x20001, 0xF0001, 0xF0001},         // SymbolicLink
    {0x100, 0x20008, 0x200E0, 0x20000, 0xF01FF, 0x1F01FF},        // Token
    {0xB0, 0x20410, 0x20BEB, 0x120000, 0x1F0FFF, 0x1F0FFF},       // Process
    {0xB0, 0x20048, 0x20037, 0x120000, 0x1F03FF, 0x1F03FF},       // Thread
    {0x0, 0x20004, 0x2000B, 0x120000, 0x1F001F, 0x1F001F},        // Job
    {0x0, 0x20001, 0x20002, 0x120000, 0x1F000F, 0x1F000F},        // DebugObject
    {0x100, 0x20001, 0x20002, 0x120000, 0x1F0003, 0x1F0003},      // Event
    {0x100, 0x120000, 0x120000, 0x120000, 0x1F0000, 0x1F0000},    // EventPair
    {0x100, 0x20001, 0x20000, 0x120000, 0x1F0001, 0x1F0001},      // Mutant
    {0x100, 0x20000, 0x20001, 0x120000, 0x1F0001, 0x1F0001},      // Callback
    {0x100, 0x20001, 0x20002, 0x120000, 0x1F0003, 0x1F0003},      // Semaphore
    {0x100, 0x20001, 0x20002, 0x120000, 0x1F0003, 0x1F0003},      // Timer
    {0x100, 0x20001, 0x20001, 0x20001, 0xF0001, 0xF0001},         // Profile
    {0x0, 0x20001, 0x20002, 0x20000, 0xF0003, 0x1F0003},          // KeyedEvent
    {0x130, 0x20303, 0x2001C, 0x20060, 0xF037F, 0xF037F},         // WindowStation
    {0x130, 0x20041, 0x200BE, 0x20100, 0xF01FF, 0xF01FF},         // Desktop
    {0x100, 0x20005, 0x20002, 0x20008, 0xF001F, 0x1F001F},        // Section
    {0x30, 0x20019, 0x20006, 0x20019, 0xF003F, 0x1F003F},         // Key
    {0x7B2, 0x20001, 0x10001, 0x0, 0x1F0001, 0x1F0001},           // Port
    {0x7B2, 0x20001, 0x10001, 0x0, 0x1F0001, 0x1F0001},           // WaitablePort
    {0x100, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},    // Adapter
    {0x100, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},    // Controller
    {0x100, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},    // Device
    {0x100, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},    // Driver
    {0x110, 0x20001, 0x20002, 0x120000, 0x1F0003, 0x1F0003},      // IoCompletion
    {0x130, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},    // File
    {0x100, 0x1, 0x2, 0x10, 0x120FFF, 0x1F0FFF},                  // WmiGuid
    {0x100, 0x20001, 0x10001, 0x0, 0x1F0001, 0x1F0001},           // port-like
    {0x100, 0x20001, 0x10001, 0x0, 0x1F0001, 0x1F0001},           // port-like
    {0x100, 0x20001, 0x20000, 0x20001, 0xF0001, 0xF0001},         // file search
    {0x100, 0x20001, 0x20002, 0x20001, 0xF0003, 0xF0003},         // socket
    {0x100, 0x20005, 0x20002, 0x20008, 0xF001F, 0x1F001F},        // toolhelp snapshot
};

constexpr uint32_t kTypeCharges[kEmuObjectTypeCount] = {
    0,   96,  96,   96,  136, 20984, 4296, 96,  96,  104, 96, 128,
    96,  104, 64,   96,  96,  96,    96,   184, 104, 96,  96, 96,
    96,  96,  96,   96,  144, 96,    96,   96,  112, 128, 168,
};

void LinkObject(EmuMachine* machine, EmuObject* object) {
    if (object->type == kEmuTypeProcess) {
        object->next = machine->firstObject;
        if (machine->firstObject)
            machine->firstObject->prev = object;
        else
            machine->lastObject = object;
        machine->firstObject = object;
    } else {
        object->prev = machine->lastObject;
        if (machine->lastObject)
            machine->lastObject->next = object;
        else
            machine->firstObject = object;
        machine->lastObject = object;
    }
}

void UnlinkObject(EmuMachine* machine, EmuObject* object) {
    if (object->prev)
        object->prev->next = object->next;
    else
        machine->firstObject = object->next;
    if (object->next)
        object->next->prev = object->prev;
    else
        machine->lastObject = object->prev;
    object->next = object->prev = nullptr;
}

// Only a-z and A-Z fold; every other UTF-16 unit compares as it is.
char16_t FoldAscii(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
}

bool NamesEqual(const CapturedUnicodeString& a, const CapturedUnicodeString& b, bool fold) {
    if (a.length != b.length)
        return false;
    if (a.length == 0)
        return true;
    const uint32_t units = a.length / 2u;
    for (uint32_t i = 0; i < units; ++i) {
        char16_t x = a.buffer[i];
        char16_t y = b.buffer[i];
        if (fold) {
            x = FoldAscii(x);
            y = FoldAscii(y);
        }
        if (x != y)
            return false;
    }
    // An odd byte count leaves half a unit; it compares as a byte.
    return !(a.length & 1) || reinterpret_cast<const uint8_t*>(a.buffer)[a.length - 1] ==
                                  reinterpret_cast<const uint8_t*>(b.buffer)[a.length - 1];
}

// The last path component of an 8-bit name, widened, its terminator counted
// in the length; no buffer when that component is empty. False without memory.
bool AnsiNameKey(const char* name, CapturedUnicodeString* key) {
    *key = CapturedUnicodeString{};
    if (!name)
        return true;
    if (const char* slash = CrtStrRChr(name, '\\'))
        name = slash + 1;
    size_t count = std::strlen(name);
    if (count == 0)
        return true;
    // The length (terminator included) and maximum must fit 16 bits.
    constexpr size_t kMaxCharacters = 0xFFFF / 2 - 2;
    if (count > kMaxCharacters)
        count = kMaxCharacters;
    auto* wide = static_cast<char16_t*>(CrtHeapAlloc((count + 1) * 2));
    if (!wide)
        return false;
    for (size_t i = 0; i < count; ++i)
        wide[i] = static_cast<unsigned char>(name[i]);
    wide[count] = 0;
    key->length = static_cast<uint16_t>(2 * (count + 1));
    key->maximumLength = static_cast<uint16_t>(key->length + 2);
    key->buffer = wide;
    return true;
}

}  // namespace

const ObjectTypeRow* EmuObjectTypeRow(uint8_t type) {
    return type >= 1 && type < kEmuObjectTypeCount ? &kTypeRows[type] : nullptr;
}

uint32_t EmuObjectTypeCharge(uint8_t type) {
    return type < kEmuObjectTypeCount ? kTypeCharges[type] : 0;
}

EmuObject* EmuObjectCreate(EmuMachine* machine, const CapturedUnicodeString* name, uint8_t type,
                           uint64_t size) {
    if (!EmuObjectTypeRow(type) || size < sizeof(EmuObject) || size > UINT32_MAX)
        return nullptr;
    const uint32_t charge = kTypeCharges[type];
    if (uint64_t(machine->poolBytesInUse) + charge > machine->settings.poolQuota)
        return nullptr;
    auto* object = static_cast<EmuObject*>(CrtHeapAlloc(static_cast<size_t>(size)));
    if (!object)
        return nullptr;
    std::memset(object, 0, static_cast<size_t>(size));
    if (name && name->length != 0 && name->buffer) {
        // A guest-given maximum can be below the length: the buffer holds the
        // text whatever it says, and two zero bytes behind it.
        const uint32_t capacity =
            name->maximumLength > name->length ? name->maximumLength : name->length;
        auto* text = static_cast<char16_t*>(CrtHeapAlloc(capacity + 2u));
        if (!text) {
            CrtHeapFree(object);
            return nullptr;
        }
        std::memset(text, 0, capacity + 2u);
        std::memcpy(text, name->buffer, name->length);
        object->name.length = name->length;
        object->name.maximumLength = static_cast<uint16_t>(capacity);
        object->name.guestAddress = name->guestAddress;
        object->name.buffer = text;
    }
    object->machine = machine;
    object->size = static_cast<uint32_t>(size);
    object->pointerCount = 1;
    object->type = type;
    LinkObject(machine, object);
    machine->poolBytesInUse += charge;
    ++machine->objectCount;
    if (machine->poolBytesInUse > machine->poolBytesPeak)
        machine->poolBytesPeak = machine->poolBytesInUse;
    return object;
}

EmuObject* EmuObjectCreateAnsiName(EmuMachine* machine, const char* name, uint8_t type,
                                   uint64_t size) {
    CapturedUnicodeString key{};
    if (!AnsiNameKey(name, &key))
        return nullptr;
    EmuObject* object = EmuObjectCreate(machine, key.buffer ? &key : nullptr, type, size);
    CrtHeapFree(key.buffer);
    return object;
}

NTSTATUS EmuObjectOpenByName(EmuMachine* machine, const CapturedObjectAttributes* attributes,
                             uint32_t* access, uint8_t type, EmuObject** object) {
    *object = nullptr;
    // An empty name would match every unnamed object of the type.
    if (attributes->objectName.length == 0 || !attributes->objectName.buffer)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const bool fold = attributes->attributes & kObjCaseInsensitive;
    for (EmuObject* candidate = machine->firstObject; candidate; candidate = candidate->next) {
        if (candidate->type != type ||
            !NamesEqual(candidate->name, attributes->objectName, fold))
            continue;
        if (attributes->attributes & kTypeRows[type].refusedAttributes)
            return STATUS_INVALID_PARAMETER;
        uint32_t granted = EmuMapGenericAccess(candidate, *access);
        if (NTSTATUS status = EmuCheckAccess(machine->currentThread, candidate, &granted))
            return status;
        *access = granted;
        ++candidate->pointerCount;
        *object = candidate;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS EmuObjectOpenByAnsiName(EmuMachine* machine, const char* name, uint32_t* access,
                                 uint8_t type, EmuObject** object) {
    *object = nullptr;
    CapturedObjectAttributes attributes{};
    if (!AnsiNameKey(name, &attributes.objectName))
        return STATUS_NO_MEMORY;
    attributes.attributes = kObjCaseInsensitive;
    const NTSTATUS status = EmuObjectOpenByName(machine, &attributes, access, type, object);
    CrtHeapFree(attributes.objectName.buffer);
    return status;
}

void EmuObjectFree(EmuMachine* machine, EmuObject* object) {
    if (object->destroy)
        object->destroy(machine, object);
    UnlinkObject(machine, object);
    --machine->objectCount;
    const uint32_t charge = kTypeCharges[object->type] + object->extraCharge;
    machine->poolBytesInUse = machine->poolBytesInUse > charge ? machine->poolBytesInUse - charge : 0;
    CrtHeapFree(object->name.buffer);
    if (!(object->flags & kEmuObjectNotOwned))
        CrtHeapFree(object);
}

bool EmuObjectDereference(EmuMachine* machine, EmuObject* object) {
    if (!object || machine->tearingDown || object->pointerCount == 0)
        return false;
    if (--object->pointerCount != 0 || (object->flags & kEmuObjectPermanent))
        return false;
    EmuObjectFree(machine, object);
    return true;
}

void EmuObjectDestroyAll(EmuMachine* machine) {
    machine->tearingDown = 1;
    while (machine->firstObject)
        EmuObjectFree(machine, machine->firstObject);
}

NTSTATUS EmuCaptureUnicodeString(CpuContext* context, uint64_t address,
                                 CapturedUnicodeString* captured) {
    *captured = CapturedUnicodeString{};
    const auto* process = reinterpret_cast<const EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    const bool wide = process ? (process->flags & kEmuProcess64Bit) != 0
                              : context->mode == kCpuModeLong;
    // x64: Length, MaximumLength, 4 bytes of padding, Buffer; x86: a 32-bit Buffer.
    uint8_t record[16] = {};
    if (context->read(context, address, wide ? 16 : 8, record) != kCpuStatusDone)
        return STATUS_ACCESS_VIOLATION;
    uint16_t counts[2];
    std::memcpy(counts, record, 4);
    uint64_t buffer = 0;
    if (wide) {
        std::memcpy(&buffer, record + 8, 8);
    } else {
        uint32_t narrow = 0;
        std::memcpy(&narrow, record + 4, 4);
        buffer = narrow;
    }
    captured->length = counts[0];
    captured->maximumLength = counts[1];
    captured->guestAddress = buffer;
    if (captured->length == 0)
        return STATUS_SUCCESS;
    if (buffer == 0)
        return STATUS_INVALID_PARAMETER;
    auto* text = static_cast<char16_t*>(CrtHeapAlloc(captured->length + 2u));
    if (!text)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(text, 0, captured->length + 2u);
    if (context->read(context, buffer, captured->length, text) != kCpuStatusDone) {
        CrtHeapFree(text);
        return STATUS_ACCESS_VIOLATION;
    }
    captured->buffer = text;
    return STATUS_SUCCESS;
}

void EmuFreeCapturedString(CapturedUnicodeString* captured) {
    CrtHeapFree(captured->buffer);
    captured->buffer = nullptr;
}
