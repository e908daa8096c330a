// The registry operations behind the native and Win32 handlers: start keys
// from predefined roots or key objects, creating and opening keys, queries,
// enumeration, deletion and values, with their quotas.
#include "machine/objects.h"
#include "machine/registry.h"
#include "machine/registry/components.h"

namespace {

// Where an operation starts. `key` stays null on a machine without registry
// when a predefined root was named: the operation then does nothing.
struct StartKey {
    RegKey* key;
    EmuKeyObject* object;  // null for a predefined root
};

RegKey* PredefinedRoot(RegRoot* root, uint32_t value, bool allowNamespace, bool* known) {
    *known = true;
    switch (value) {
    case kRegNamespaceRoot:
        if (allowNamespace)
            return root->namespaceRoot;
        break;
    case kHkeyClassesRoot:
        return root->classes;
    case kHkeyCurrentUser:
        return root->currentUser;
    case kHkeyLocalMachine:
        return root->machine;
    case kHkeyUsers:
        return root->user;
    case kHkeyCurrentConfig:
        return root->currentConfig;
    default:
        break;
    }
    *known = false;
    return nullptr;
}

NTSTATUS ResolveStart(EmuProcess* process, uint64_t handle, bool allowNamespace, uint32_t access,
                      StartKey* start) {
    *start = StartKey{};
    bool known;
    start->key = PredefinedRoot(&process->header.machine->registry, static_cast<uint32_t>(handle),
                                allowNamespace, &known);
    if (known)
        return STATUS_SUCCESS;
    EmuObject* object;
    const NTSTATUS status = EmuHandleResolve(process, handle, kEmuTypeKey, access, &object);
    if (status != STATUS_SUCCESS)
        return status;
    start->object = reinterpret_cast<EmuKeyObject*>(object);
    start->key = start->object->key;
    return STATUS_SUCCESS;
}

uint32_t GrantedAccess(uint32_t desired) {
    uint32_t granted = desired;
    if (desired & kAccessGenericRead)
        granted |= kKeyRead;
    if (desired & kAccessGenericWrite)
        granted |= kKeyWrite;
    if (desired & kAccessGenericAll)
        granted |= kKeyAllAccess;
    return granted;
}

bool EntryLimitReached(const RegRoot* root) {
    return root->entryCount >= root->entryLimit;
}

// In 64 bits: `added` may be negative, the sums pass 32 bits.
bool BytesPass(const RegRoot* root, int64_t added) {
    return int64_t{root->bytesUsed} + added > int64_t{root->byteLimit};
}

// A key object for the key and a handle to it; on failure nothing is kept.
NTSTATUS OpenHandle(EmuProcess* process, RegKey* key, uint32_t desiredAccess, uint64_t* handle) {
    EmuMachine* machine = process->header.machine;
    auto* object = reinterpret_cast<EmuKeyObject*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeKey, sizeof(EmuKeyObject)));
    if (!object)
        return STATUS_NO_MEMORY;
    object->header.destroy = EmuRegKeyObjectClose;
    object->key = key;
    ++key->openCount;
    const NTSTATUS status =
        EmuHandleInsert(process, &object->header, GrantedAccess(desiredAccess), 0, 0, handle);
    if (status != STATUS_SUCCESS)
        EmuObjectDereference(machine, &object->header);
    return status;
}

bool HandleTableFull(const EmuProcess* process) {
    return process->handles.inUse >= process->handles.limit;
}

// A new key with no class, title index or options below `parent`, or the
// reason it cannot be made.
NTSTATUS NewSubkey(EmuMachine* machine, RegKey* parent, const char* name, uint32_t length,
                   RegKey** key) {
    if (parent->flags & kRegKeyDeletePending)
        return STATUS_KEY_DELETED;
    if (!parent->parent)
        return STATUS_ACCESS_DENIED;  // the namespace root holds only Registry
    *key = EmuRegCreateSubkey(machine, parent, name, length, 0);
    return *key ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

void RemoveKey(EmuMachine* machine, RegKey* key) {
    RegKey* parent = key->parent;
    EmuRegDeleteEntry(key->root, key->link);
    EmuRegTouchKey(machine, parent);
}

bool HasSubkey(const RegKey* key) {
    for (const RegNode* entry = key->firstEntry; entry; entry = entry->next)
        if (entry->type == kRegEntrySubkey)
            return true;
    return false;
}

}  // namespace

NTSTATUS EmuRegCreateKey(EmuProcess* process, uint64_t root, const char* path,
                         uint32_t pathLength, uint32_t desiredAccess, uint32_t titleIndex,
                         const uint8_t* classData, uint32_t classLength, uint32_t createOptions,
                         uint32_t* disposition, uint64_t* handle) {
    EmuMachine* machine = process->header.machine;
    RegRoot* registry = &machine->registry;
    *handle = 0;
    StartKey start;
    NTSTATUS status = ResolveStart(process, root, true, 0, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    RegKey* parent;
    const char* last;
    uint32_t lastLength;
    RegKey* key = EmuRegWalkPath(start.key, path, pathLength, &parent, &last, &lastLength);
    bool created = false;
    if (!key) {
        if (!parent || lastLength == 0)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (parent->flags & kRegKeyDeletePending)
            return STATUS_KEY_DELETED;
        if (EntryLimitReached(registry) ||
            BytesPass(registry, int64_t{lastLength} + classLength))
            return STATUS_INSUFFICIENT_RESOURCES;
        status = NewSubkey(machine, parent, last, lastLength, &key);
        if (status != STATUS_SUCCESS)
            return status;
        key->createOptions = createOptions;
        key->link->titleIndex = titleIndex;
        if (EmuRegSetEntryData(registry, key->link, classData, classLength) != STATUS_SUCCESS) {
            EmuRegDeleteEntry(registry, key->link);
            return STATUS_NO_MEMORY;
        }
        created = true;
    }
    if (disposition)
        *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
    if (HandleTableFull(process))
        return STATUS_INSUFFICIENT_RESOURCES;
    status = OpenHandle(process, key, desiredAccess, handle);
    if (status != STATUS_SUCCESS) {
        if (created)
            EmuRegDeleteEntry(registry, key->link);
        return status;
    }
    if (created)
        EmuRegTouchKey(machine, parent);
    return STATUS_SUCCESS;
}

NTSTATUS EmuRegCreateKeyPath(EmuProcess* process, uint64_t root, const char* path,
                             uint32_t pathLength, uint32_t desiredAccess, uint32_t titleIndex,
                             const uint8_t* classData, uint32_t classLength,
                             uint32_t createOptions, uint32_t* disposition, uint64_t* handle) {
    EmuMachine* machine = process->header.machine;
    RegRoot* registry = &machine->registry;
    *handle = 0;
    StartKey start;
    NTSTATUS status = ResolveStart(process, root, true, 0, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    RegKey* key = start.key;
    RegKey* firstNew = nullptr;  // removed with what follows it when the call fails
    uint32_t position = 0;
    uint32_t begin;
    while (status == STATUS_SUCCESS && RegNextComponent(path, pathLength, &position, &begin)) {
        const uint32_t length = position - begin;
        const RegNode* link = EmuRegFindEntry(key, kRegEntrySubkey, path + begin, length);
        if (link) {
            key = link->subkey;
            continue;
        }
        if (EntryLimitReached(registry) || registry->bytesUsed + uint64_t{length} >= registry->byteLimit)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
            status = NewSubkey(machine, key, path + begin, length, &key);
        if (status == STATUS_SUCCESS && !firstNew)
            firstNew = key;
    }
    // Every key before the last component exists now.
    if (status == STATUS_SUCCESS)
        status = EmuRegCreateKey(process, root, path, pathLength, desiredAccess, titleIndex,
                                 classData, classLength, createOptions, disposition, handle);
    if (status != STATUS_SUCCESS && firstNew)
        EmuRegDeleteEntry(registry, firstNew->link);
    return status;
}

NTSTATUS EmuRegOpenKey(EmuProcess* process, uint64_t root, const char* path, uint32_t pathLength,
                       uint32_t desiredAccess, uint64_t* handle) {
    *handle = 0;
    StartKey start;
    const NTSTATUS status = ResolveStart(process, root, true, 0, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    RegKey* key = EmuRegWalkPath(start.key, path, pathLength, nullptr, nullptr, nullptr);
    if (!key)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (HandleTableFull(process))
        return STATUS_INSUFFICIENT_RESOURCES;
    return OpenHandle(process, key, desiredAccess, handle);
}

NTSTATUS EmuRegQueryKey(EmuProcess* process, uint64_t root, RegKeyInfo* info) {
    *info = RegKeyInfo{};
    StartKey start;
    const NTSTATUS status = ResolveStart(process, root, false, kKeyQueryValue, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    EmuRegQueryKeyInfo(start.key, info);
    return STATUS_SUCCESS;
}

NTSTATUS EmuRegEnumKey(EmuProcess* process, uint64_t root, uint32_t index, RegKeyInfo* info) {
    *info = RegKeyInfo{};
    StartKey start;
    const NTSTATUS status = ResolveStart(process, root, true, kKeyEnumerateSubKeys, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    for (const RegNode* entry = start.key->firstEntry; entry; entry = entry->next)
        if (entry->type == kRegEntrySubkey && index-- == 0) {
            EmuRegQueryKeyInfo(entry->subkey, info);
            return STATUS_SUCCESS;
        }
    return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS EmuRegDeleteKey(EmuProcess* process, uint64_t handle) {
    StartKey start;
    const NTSTATUS status = ResolveStart(process, handle, false, kKeyDelete, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    RegKey* key = start.key;
    if (key->flags & kRegKeyProtected)
        return STATUS_ACCESS_DENIED;
    if (HasSubkey(key))
        return STATUS_DIRECTORY_NOT_EMPTY;
    key->flags |= kRegKeyDeletePending;
    return STATUS_SUCCESS;
}

NTSTATUS EmuRegDeleteSubkey(EmuProcess* process, uint64_t root, const char* path,
                            uint32_t pathLength) {
    // As on Windows, the delete opens the subkey for DELETE below the
    // handle, which needs no right of its own: installers delete a tree
    // through handles opened to enumerate it.
    StartKey start;
    const NTSTATUS status = ResolveStart(process, root, false, 0, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    RegKey* key = EmuRegWalkPath(start.key, path, pathLength, nullptr, nullptr, nullptr);
    if (!key)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (key->flags & kRegKeyProtected)
        return STATUS_ACCESS_DENIED;
    if (HasSubkey(key))
        return STATUS_DIRECTORY_NOT_EMPTY;
    if (key->openCount)
        key->flags |= kRegKeyDeletePending;
    else
        RemoveKey(process->header.machine, key);
    return STATUS_SUCCESS;
}

NTSTATUS EmuRegSetValue(EmuProcess* process, uint64_t handle, const char* name,
                        uint32_t nameLength, uint32_t titleIndex, uint32_t type,
                        const void* data, uint32_t dataLength) {
    EmuMachine* machine = process->header.machine;
    RegRoot* registry = &machine->registry;
    StartKey start;
    NTSTATUS status = ResolveStart(process, handle, false, kKeySetValue, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    RegKey* key = start.key;
    RegNode* entry = EmuRegFindEntry(key, kRegEntryValue, name, nameLength);
    bool added = false;
    if (!entry) {
        if (EntryLimitReached(registry) ||
            BytesPass(registry, int64_t{nameLength} + dataLength))
            return STATUS_INSUFFICIENT_RESOURCES;
        entry = EmuRegNewEntry(registry, kRegEntryValue, name, nameLength, 0);
        if (!entry)
            return STATUS_NO_MEMORY;
        EmuRegLinkEntry(key, entry);
        added = true;
    }
    // The old buffer's capacity is given back when a new one replaces it.
    if (BytesPass(registry, int64_t{dataLength} - entry->dataCapacity))
        status = STATUS_INSUFFICIENT_RESOURCES;
    else
        status = EmuRegSetEntryData(registry, entry, data, dataLength);
    if (status != STATUS_SUCCESS) {
        if (added)
            EmuRegDeleteEntry(registry, entry);
        return status;
    }
    entry->titleIndex = titleIndex;
    entry->valueType = type;
    EmuRegTouchKey(machine, key);
    return STATUS_SUCCESS;
}

NTSTATUS EmuRegQueryValue(EmuProcess* process, uint64_t handle, const char* name,
                          uint32_t nameLength, RegValueInfo* info) {
    *info = RegValueInfo{};
    StartKey start;
    const NTSTATUS status = ResolveStart(process, handle, false, kKeyQueryValue, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    const RegNode* entry = EmuRegFindEntry(start.key, kRegEntryValue, name, nameLength);
    if (!entry)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    info->nameLength = entry->nameLength;
    info->name = entry->name;
    info->titleIndex = entry->titleIndex;
    info->type = entry->valueType;
    info->dataLength = entry->dataLength;
    info->data = entry->data;
    return STATUS_SUCCESS;
}

NTSTATUS EmuRegDeleteValue(EmuProcess* process, uint64_t handle, const char* name,
                           uint32_t nameLength) {
    EmuMachine* machine = process->header.machine;
    StartKey start;
    const NTSTATUS status = ResolveStart(process, handle, false, kKeySetValue, &start);
    if (status != STATUS_SUCCESS || !start.key)
        return status;
    RegNode* entry = EmuRegFindEntry(start.key, kRegEntryValue, name, nameLength);
    if (!entry)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    EmuRegDeleteEntry(&machine->registry, entry);
    EmuRegTouchKey(machine, start.key);
    return STATUS_SUCCESS;
}

void EmuRegKeyObjectClose(EmuMachine* machine, EmuObject* object) {
    RegKey* key = reinterpret_cast<EmuKeyObject*>(object)->key;
    if (!key || --key->openCount != 0 || !(key->flags & kRegKeyDeletePending))
        return;
    RemoveKey(machine, key);
}
