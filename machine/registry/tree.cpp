// The registry's records: entries and keys, their data buffers and byte
// accounting, name lookups, path walks, key information and the skeleton.
#include <algorithm>
#include <cstring>

#include "machine/registry.h"
#include "machine/registry/components.h"
#include "native/crt.h"

namespace {

char FoldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool NamesEqual(const char* a, const char* b, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// Windows orders subkeys by their upper-cased names, so '_' sorts after the
// letters.
uint8_t UpperAscii(char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte >= 'a' && byte <= 'z' ? static_cast<uint8_t>(byte - 32) : byte;
}

bool SortsBefore(const RegNode* a, const RegNode* b) {
    const uint32_t shorter = std::min(a->nameLength, b->nameLength);
    for (uint32_t i = 0; i < shorter; ++i) {
        const uint8_t left = UpperAscii(a->name[i]);
        const uint8_t right = UpperAscii(b->name[i]);
        if (left != right)
            return left < right;
    }
    return a->nameLength < b->nameLength;
}

void FreeHeapData(RegRoot* root, RegNode* entry) {
    if (entry->dataCapacity == 0)
        return;
    CrtHeapFree(entry->data);
    root->bytesUsed -= entry->dataCapacity;
    entry->dataCapacity = 0;
}

}  // namespace

RegNode* EmuRegNewEntry(RegRoot* root, uint32_t type, const char* name, uint32_t nameLength,
                        uint32_t flags) {
    const bool borrowed = (flags & kRegEntryBorrowedName) != 0;
    auto* entry = static_cast<RegNode*>(
        CrtHeapAlloc(sizeof(RegNode) + (borrowed ? 0 : uint64_t{nameLength} + 1)));
    if (!entry)
        return nullptr;
    std::memset(entry, 0, sizeof(RegNode));
    entry->type = type;
    entry->flags = flags & kRegEntryFlags;
    entry->nameLength = nameLength;
    if (borrowed) {
        entry->name = name;
    } else {
        char* copy = reinterpret_cast<char*>(entry + 1);
        if (nameLength)
            std::memcpy(copy, name, nameLength);
        copy[nameLength] = 0;
        entry->name = copy;
    }
    entry->data = entry->inlineData;
    ++root->entryCount;
    root->bytesUsed += kRegEntryBytes + nameLength;
    return entry;
}

void EmuRegLinkEntry(RegKey* key, RegNode* entry) {
    entry->owner = key;
    // A subkey goes before the first subkey whose name sorts after its own;
    // values keep the order they were made in.
    RegNode* before = nullptr;
    if (entry->type == kRegEntrySubkey)
        for (RegNode* at = key->firstEntry; at && !before; at = at->next)
            if (at->type == kRegEntrySubkey && SortsBefore(entry, at))
                before = at;
    entry->next = before;
    entry->prev = before ? before->prev : key->lastEntry;
    if (entry->prev)
        entry->prev->next = entry;
    else
        key->firstEntry = entry;
    if (before)
        before->prev = entry;
    else
        key->lastEntry = entry;
}

void EmuRegDeleteEntry(RegRoot* root, RegNode* entry) {
    if (RegKey* key = entry->owner) {
        if (entry->prev)
            entry->prev->next = entry->next;
        else
            key->firstEntry = entry->next;
        if (entry->next)
            entry->next->prev = entry->prev;
        else
            key->lastEntry = entry->prev;
    }
    if (entry->type == kRegEntrySubkey && entry->subkey && !(entry->flags & kRegEntryKeepSubkey))
        EmuRegDeleteKeyTree(root, entry->subkey);
    FreeHeapData(root, entry);
    --root->entryCount;
    root->bytesUsed -= kRegEntryBytes + entry->nameLength;
    CrtHeapFree(entry);
}

NTSTATUS EmuRegSetEntryData(RegRoot* root, RegNode* entry, const void* data, uint32_t length) {
    uint8_t* target;
    if (entry->dataCapacity > length) {
        target = entry->data;
    } else if (length < kRegInlineData) {
        target = entry->inlineData;
    } else {
        // The next multiple of 16 above the length: the terminator always fits.
        const uint64_t capacity = (uint64_t{length} + kRegInlineData) & ~uint64_t{kRegInlineData - 1};
        if (capacity > UINT32_MAX)
            return STATUS_NO_MEMORY;
        target = static_cast<uint8_t*>(CrtHeapAlloc(capacity));
        if (!target)
            return STATUS_NO_MEMORY;
        FreeHeapData(root, entry);
        entry->dataCapacity = static_cast<uint32_t>(capacity);
        root->bytesUsed += entry->dataCapacity;
    }
    if (length)
        std::memmove(target, data, length);
    target[length] = 0;
    entry->data = target;
    entry->dataLength = length;
    entry->flags &= ~kRegEntryBorrowedData;
    return STATUS_SUCCESS;
}

void EmuRegBorrowEntryData(RegRoot* root, RegNode* entry, const void* data, uint32_t length) {
    FreeHeapData(root, entry);
    entry->data = static_cast<uint8_t*>(const_cast<void*>(data));
    entry->dataLength = length;
    entry->flags |= kRegEntryBorrowedData;
}

RegKey* EmuRegNewKey(RegRoot* root, RegKey* parent, uint32_t createOptions, uint32_t flags,
                     uint64_t lastWrite) {
    auto* key = static_cast<RegKey*>(CrtHeapAlloc(sizeof(RegKey)));
    if (!key)
        return nullptr;
    *key = RegKey{};
    key->root = root;
    key->parent = parent;
    key->lastWrite = lastWrite;
    key->createOptions = createOptions;
    key->flags = flags & kRegKeyFlags;
    ++root->keyCount;
    root->bytesUsed += kRegKeyBytes;
    return key;
}

void EmuRegDeleteKeyTree(RegRoot* root, RegKey* key) {
    while (key->firstEntry)
        EmuRegDeleteEntry(root, key->firstEntry);
    --root->keyCount;
    root->bytesUsed -= kRegKeyBytes;
    CrtHeapFree(key);
}

RegNode* EmuRegFindEntry(const RegKey* key, uint32_t type, const char* name, uint32_t nameLength) {
    for (RegNode* entry = key->firstEntry; entry; entry = entry->next)
        if (entry->type == type && entry->nameLength == nameLength &&
            NamesEqual(entry->name, name, nameLength))
            return entry;
    return nullptr;
}

RegNode* EmuRegValueEntryAt(const RegKey* key, uint32_t index) {
    for (RegNode* entry = key->firstEntry; entry; entry = entry->next)
        if (entry->type == kRegEntryValue && index-- == 0)
            return entry;
    return nullptr;
}

void EmuRegTouchKey(EmuMachine* machine, RegKey* key) {
    key->lastWrite = EmuCurrentFileTime(machine);
}

RegKey* EmuRegWalkPath(RegKey* key, const char* path, uint32_t length, RegKey** parent,
                       const char** last, uint32_t* lastLength) {
    while (length && path[length - 1] == '\\')
        --length;
    RegKey* current = key;
    const char* component = path;
    uint32_t componentLength = 0;
    uint32_t position = 0;
    for (;;) {
        uint32_t start;
        const bool more = RegNextComponent(path, length, &position, &start);
        component = path + start;
        componentLength = position - start;
        if (!more)
            break;
        const RegNode* link = EmuRegFindEntry(current, kRegEntrySubkey, component, componentLength);
        if (!link) {
            current = nullptr;
            break;
        }
        current = link->subkey;
    }
    if (parent)
        *parent = current;
    if (last)
        *last = component;
    if (lastLength)
        *lastLength = current ? componentLength : 0;
    if (!current || componentLength == 0)
        return nullptr;
    const RegNode* link = EmuRegFindEntry(current, kRegEntrySubkey, component, componentLength);
    return link ? link->subkey : nullptr;
}

void EmuRegQueryKeyInfo(const RegKey* key, RegKeyInfo* info) {
    *info = RegKeyInfo{};
    info->key = key;
    if (const RegNode* link = key->link) {
        info->nameLength = link->nameLength;
        info->name = link->name;
        info->classLength = link->dataLength;
        info->className = link->data;
        info->titleIndex = link->titleIndex;
    }
    info->lastWrite = key->lastWrite;
    for (const RegNode* entry = key->firstEntry; entry; entry = entry->next) {
        if (entry->type == kRegEntrySubkey) {
            ++info->subkeyCount;
        } else {
            ++info->valueCount;
        }
    }
}

RegKey* EmuRegCreateSubkey(EmuMachine* machine, RegKey* key, const char* name,
                           uint32_t nameLength, uint32_t flags) {
    RegRoot* root = key->root;
    if (nameLength == UINT32_MAX)
        nameLength = static_cast<uint32_t>(std::strlen(name));
    RegNode* entry = EmuRegNewEntry(root, kRegEntrySubkey, name, nameLength, flags);
    if (!entry)
        return nullptr;
    const uint64_t now = (flags & kRegKeyProtected) ? 0 : EmuCurrentFileTime(machine);
    RegKey* subkey = EmuRegNewKey(root, key, 0, flags, now);
    if (!subkey) {
        EmuRegDeleteEntry(root, entry);
        return nullptr;
    }
    entry->subkey = subkey;
    subkey->link = entry;
    EmuRegLinkEntry(key, entry);
    return subkey;
}

bool EmuRegInitTree(EmuMachine* machine, uint32_t entryLimit, uint32_t byteLimit) {
    RegRoot* root = &machine->registry;
    *root = RegRoot{};
    root->entryLimit = entryLimit;
    root->byteLimit = byteLimit;
    root->namespaceRoot = EmuRegNewKey(root, nullptr, 0, kRegKeyProtected, 0);
    if (!root->namespaceRoot)
        return false;
    root->bytesUsed = 0;  // the namespace root counts as a key only
    constexpr uint32_t kSkeleton = kRegKeyProtected | kRegEntryBorrowedName;
    const auto add = [&](RegKey* parent, const char* name) -> RegKey* {
        return parent ? EmuRegCreateSubkey(machine, parent, name, UINT32_MAX, kSkeleton) : nullptr;
    };
    root->registry = add(root->namespaceRoot, "Registry");
    root->machine = add(root->registry, "Machine");
    root->software = add(root->machine, "SOFTWARE");
    root->classes = add(root->software, "Classes");
    root->user = add(root->registry, "User");
    root->currentUser = add(root->user, "S-1-5-18");
    RegKey* system = add(root->machine, "SYSTEM");
    root->currentControlSet = add(system, "CurrentControlSet");
    RegKey* profiles = add(root->currentControlSet, "Hardware Profiles");
    root->currentConfig = add(profiles, "Current");
    if (!root->currentConfig || !root->classes || !root->currentUser) {
        EmuRegFreeTree(machine);
        return false;
    }
    return true;
}

void EmuRegFreeTree(EmuMachine* machine) {
    RegRoot* root = &machine->registry;
    if (root->namespaceRoot)
        EmuRegDeleteKeyTree(root, root->namespaceRoot);
    *root = RegRoot{};
}
