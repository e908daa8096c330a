// Service records: the list, creation with the image path's normal form,
// replacement in place, lookups, loading from the registry and the close of
// a guest service handle.
#include <cstring>

#include "machine/heap.h"
#include "machine/registry.h"
#include "machine/services.h"
#include "machine/services/text.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kOwnOrSharedOrInteractive = 0x130;

struct Text {
    const char* bytes;
    size_t length;
};

Text Whole(const char* text) {
    return {text, std::strlen(text)};
}

// The prefix the normal form drops, and what it puts in front.
void NormalisePath(const char* path, const char** front, Text* rest) {
    *front = "";
    size_t skip = 0;
    if ((skip = SvcPrefixLength(path, "%SystemRoot%\\")) ||
        (skip = SvcPrefixLength(path, "SystemRoot\\"))) {
        *front = "C:\\Windows\\";
    } else if (SvcPrefixLength(path, "System32")) {
        *front = "C:\\Windows\\";
    } else {
        skip = SvcPrefixLength(path, "\\??\\");
    }
    *rest = {path + skip, std::strlen(path + skip)};
}

// A detached record with its three strings; the path is cut to 259 characters.
SvcRecord* NewRecord(Text name, Text displayName, const char* pathFront, Text pathRest) {
    const size_t frontLength = std::strlen(pathFront);
    size_t restLength = pathRest.length;
    if (frontLength + restLength > kSvcImagePathLimit)
        restLength = kSvcImagePathLimit - frontLength;
    const size_t size =
        sizeof(SvcRecord) + name.length + displayName.length + frontLength + restLength + 3;
    auto* record = static_cast<SvcRecord*>(CrtHeapAlloc(size));
    if (!record)
        return nullptr;
    std::memset(record, 0, sizeof(SvcRecord));
    char* text = reinterpret_cast<char*>(record + 1);
    const auto place = [&text](const char* from, size_t length) {
        std::memcpy(text, from, length);
        text += length;
    };
    record->name = text;
    place(name.bytes, name.length);
    *text++ = 0;
    record->displayName = text;
    place(displayName.bytes, displayName.length);
    *text++ = 0;
    record->imagePath = text;
    place(pathFront, frontLength);
    place(pathRest.bytes, restLength);
    *text = 0;
    return record;
}

void Append(EmuMachine* machine, SvcRecord* record) {
    SvcRecord* head = machine->services;
    if (!head) {
        record->next = record->prev = record;
        machine->services = record;
        return;
    }
    record->next = head;
    record->prev = head->prev;
    head->prev->next = record;
    head->prev = record;
}

void Unlink(EmuMachine* machine, SvcRecord* record) {
    if (record->next == record) {
        machine->services = nullptr;
        return;
    }
    record->prev->next = record->next;
    record->next->prev = record->prev;
    if (machine->services == record)
        machine->services = record->next;
}

uint32_t NextId(EmuMachine* machine) {
    if (machine->lastServiceId < kSvcManagerId)
        machine->lastServiceId = kSvcManagerId;
    return ++machine->lastServiceId;
}

SvcRecord* Create(EmuMachine* machine, Text name, Text displayName, const char* imagePath,
                  const uint32_t numbers[5], bool write) {
    const char* front;
    Text rest;
    NormalisePath(imagePath, &front, &rest);
    SvcRecord* record = NewRecord(name, displayName, front, rest);
    if (!record)
        return nullptr;
    record->controlsAccepted = numbers[0];
    record->type = numbers[1];
    record->start = numbers[2];
    record->state = numbers[3];
    record->errorControl = numbers[4];
    if (write && EmuSvcWriteRegistry(machine, record) != STATUS_SUCCESS) {
        CrtHeapFree(record);
        return nullptr;
    }
    record->id = NextId(machine);
    Append(machine, record);
    return record;
}

// A string value of the key when REG_SZ or REG_EXPAND_SZ and not empty, up
// to its first zero byte.
bool StringValue(const RegKey* key, const char* name, Text* text) {
    const RegNode* value = EmuRegFindEntry(key, kRegEntryValue, name, uint32_t(std::strlen(name)));
    if (!value || (value->valueType != kRegValueSz && value->valueType != kRegValueExpandSz) ||
        value->dataLength == 0)
        return false;
    const auto* data = reinterpret_cast<const char*>(value->data);
    const void* zero = std::memchr(data, 0, value->dataLength);
    *text = {data, zero ? size_t(static_cast<const char*>(zero) - data) : value->dataLength};
    return true;
}

uint32_t DwordValue(const RegKey* key, const char* name) {
    const RegNode* value = EmuRegFindEntry(key, kRegEntryValue, name, uint32_t(std::strlen(name)));
    uint32_t number = 0;
    if (value && value->valueType == kRegValueDword && value->dataLength == 4)
        std::memcpy(&number, value->data, 4);
    return number;
}

bool LoadService(EmuMachine* machine, const RegNode* link) {
    const RegKey* key = link->subkey;
    const Text name = {link->name, link->nameLength};
    Text displayName = name;
    StringValue(key, "DisplayName", &displayName);
    // The path needs its terminator for the normal form.
    Text path = {"", 0};
    StringValue(key, "ImagePath", &path);
    char* pathCopy = static_cast<char*>(CrtHeapAlloc(path.length + 1));
    if (!pathCopy)
        return false;
    std::memcpy(pathCopy, path.bytes, path.length);
    pathCopy[path.length] = 0;
    const uint32_t type = DwordValue(key, "Type");
    const uint32_t numbers[5] = {type & kOwnOrSharedOrInteractive ? kServiceAcceptStop : 0, type,
                                 DwordValue(key, "Start"), kServiceRunning,
                                 DwordValue(key, "ErrorControl")};
    const bool made = Create(machine, name, displayName, pathCopy, numbers, false) != nullptr;
    CrtHeapFree(pathCopy);
    return made;
}

}  // namespace

SvcRecord* EmuSvcCreate(EmuMachine* machine, const char* name, const char* displayName,
                        const char* imagePath, uint32_t controlsAccepted, uint32_t type,
                        uint32_t start, uint32_t state, uint32_t errorControl, bool write) {
    const uint32_t numbers[5] = {controlsAccepted, type, start, state, errorControl};
    return Create(machine, Whole(name), Whole(displayName), imagePath, numbers, write);
}

SvcRecord* EmuSvcReplace(EmuMachine* machine, SvcRecord* old, const char* displayName,
                         const char* imagePath) {
    const char* front = "";
    Text rest = Whole(old->imagePath);
    if (imagePath)
        NormalisePath(imagePath, &front, &rest);
    SvcRecord* record = NewRecord(Whole(old->name),
                                  Whole(displayName ? displayName : old->displayName), front, rest);
    if (!record)
        return nullptr;
    const char* name = record->name;
    const char* display = record->displayName;
    const char* path = record->imagePath;
    *record = *old;
    record->name = name;
    record->displayName = display;
    record->imagePath = path;
    // In the old one's place, so a resumed enumeration neither skips nor repeats.
    if (old->next == old) {
        record->next = record->prev = record;
    } else {
        record->prev->next = record;
        record->next->prev = record;
    }
    if (machine->services == old)
        machine->services = record;
    CrtHeapFree(old);
    return record;
}

SvcRecord* EmuSvcFind(EmuMachine* machine, const char* name) {
    SvcRecord* head = machine->services;
    if (!head)
        return nullptr;
    SvcRecord* record = head;
    do {
        if (record->id != kSvcManagerId && CrtStrICmp(record->name, name) == 0)
            return record;
        record = record->next;
    } while (record != head);
    return nullptr;
}

SvcRecord* EmuSvcFindId(EmuMachine* machine, uint32_t id) {
    SvcRecord* head = machine->services;
    if (!head)
        return nullptr;
    SvcRecord* record = head;
    do {
        if (record->id == id)
            return record;
        record = record->next;
    } while (record != head);
    return nullptr;
}

bool EmuSvcLoadAll(EmuMachine* machine) {
    if (machine->settings.machineFlags & kMachineNoServices)
        return true;
    SvcRecord* manager = NewRecord({"", 0}, {"", 0}, "", {"", 0});
    if (!manager)
        return false;
    manager->id = kSvcManagerId;
    if (machine->lastServiceId < kSvcManagerId)
        machine->lastServiceId = kSvcManagerId;
    Append(machine, manager);
    machine->services = manager;
    const RegKey* controlSet = machine->registry.currentControlSet;
    const RegNode* services =
        controlSet ? EmuRegFindEntry(controlSet, kRegEntrySubkey, "Services", 8) : nullptr;
    if (!services)
        return true;
    for (const RegNode* link = services->subkey->firstEntry; link; link = link->next)
        if (link->type == kRegEntrySubkey && !LoadService(machine, link))
            return false;
    return true;
}

void EmuSvcFreeAll(EmuMachine* machine) {
    while (SvcRecord* record = machine->services) {
        Unlink(machine, record);
        CrtHeapFree(record);
    }
}

NTSTATUS EmuSvcCloseHandle(CpuContext* context, uint64_t block) {
    auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    EmuMachine* machine = process->header.machine;
    uint8_t bytes[kSvcHandleBlockSize];
    if (EmuReadGuest(context, block, kSvcHandleBlockSize, bytes) != kCpuStatusDone)
        return STATUS_ACCESS_VIOLATION;
    uint32_t id;
    std::memcpy(&id, bytes, 4);
    SvcRecord* record = EmuSvcFindId(machine, id);
    if (!record || record->openCount == 0)
        return STATUS_INVALID_HANDLE;
    // Checked before the fill, so a refused close changes nothing.
    HeapBlock* busy = nullptr;
    HeapLargeBlock* large = nullptr;
    HeapRecord* heap = process->defaultHeap;
    if (!heap || !EmuHeapFindBusy(heap, block, &busy, &large))
        return STATUS_INVALID_HANDLE;
    if (EmuGuestMemset(context, block, kSvcHandleBlockSize, 0xFF) != kCpuStatusDone)
        return STATUS_ACCESS_VIOLATION;
    if (!EmuHeapFree(process, heap, block))
        return STATUS_INVALID_HANDLE;
    if (--record->openCount == 0 && record->deletePending && record->id != kSvcManagerId) {
        Unlink(machine, record);
        CrtHeapFree(record);
    }
    return STATUS_SUCCESS;
}
