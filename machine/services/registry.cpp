// A service's registry key, Machine\SYSTEM\CurrentControlSet\Services\<name>,
// with its five values in their order.
#include <cstring>

#include "machine/registry.h"
#include "machine/services.h"

namespace {

constexpr uint32_t kValueCount = 5;

struct Value {
    const char* name;
    uint32_t type;
    const void* data;
    uint32_t length;
};

RegKey* ServicesKey(RegRoot* root) {
    if (!root->currentControlSet)
        return nullptr;
    const RegNode* link = EmuRegFindEntry(root->currentControlSet, kRegEntrySubkey, "Services", 8);
    return link ? link->subkey : nullptr;
}

RegKey* ServiceKey(RegRoot* root, const SvcRecord* record) {
    RegKey* services = ServicesKey(root);
    const RegNode* link = services ? EmuRegFindEntry(services, kRegEntrySubkey, record->name,
                                                     uint32_t(std::strlen(record->name)))
                                   : nullptr;
    return link ? link->subkey : nullptr;
}

// What a new service key adds, checked as the registry checks a guest's
// additions: entries, and bytes of names and data.
bool NewKeyFits(const RegRoot* root, const SvcRecord* record, bool servicesMissing,
                const Value* values) {
    uint64_t entries = kValueCount + 1 + (servicesMissing ? 1 : 0);
    uint64_t bytes = std::strlen(record->name) + (servicesMissing ? 8 : 0);
    for (uint32_t i = 0; i < kValueCount; ++i)
        bytes += std::strlen(values[i].name) + values[i].length;
    return uint64_t{root->entryCount} + entries <= root->entryLimit &&
           uint64_t{root->bytesUsed} + bytes <= root->byteLimit;
}

NTSTATUS SetValue(RegRoot* root, RegKey* key, const Value& value) {
    const uint32_t nameLength = uint32_t(std::strlen(value.name));
    RegNode* entry = EmuRegFindEntry(key, kRegEntryValue, value.name, nameLength);
    if (!entry) {
        entry = EmuRegNewEntry(root, kRegEntryValue, value.name, nameLength, 0);
        if (!entry)
            return STATUS_NO_MEMORY;
        EmuRegLinkEntry(key, entry);
    }
    if (NTSTATUS status = EmuRegSetEntryData(root, entry, value.data, value.length))
        return status;
    entry->valueType = value.type;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS EmuSvcWriteRegistry(EmuMachine* machine, const SvcRecord* record) {
    RegRoot* root = &machine->registry;
    if (!root->currentControlSet)
        return STATUS_SUCCESS;
    const Value values[kValueCount] = {
        {"DisplayName", kRegValueSz, record->displayName,
         uint32_t(std::strlen(record->displayName) + 1)},
        {"ErrorControl", kRegValueDword, &record->errorControl, 4},
        {"ImagePath", kRegValueSz, record->imagePath, uint32_t(std::strlen(record->imagePath) + 1)},
        {"Start", kRegValueDword, &record->start, 4},
        {"Type", kRegValueDword, &record->type, 4},
    };
    RegKey* services = ServicesKey(root);
    RegKey* key = ServiceKey(root, record);
    RegKey* created = nullptr;
    if (!key) {
        RegKey* parent = services ? services : root->currentControlSet;
        if (parent->flags & kRegKeyDeletePending)
            return STATUS_KEY_DELETED;
        if (!NewKeyFits(root, record, !services, values))
            return STATUS_INSUFFICIENT_RESOURCES;
        if (!services) {
            services = created = EmuRegCreateSubkey(machine, parent, "Services", 8, 0);
            if (!services)
                return STATUS_NO_MEMORY;
        }
        key = EmuRegCreateSubkey(machine, services, record->name, UINT32_MAX, 0);
        if (!key) {
            if (created)
                EmuRegDeleteEntry(root, created->link);
            return STATUS_NO_MEMORY;
        }
        if (!created)
            created = key;
    }
    for (const Value& value : values) {
        if (NTSTATUS status = SetValue(root, key, value)) {
            // A new key goes again whole; an existing one keeps what was set.
            if (created)
                EmuRegDeleteEntry(root, created->link);
            return status;
        }
    }
    EmuRegTouchKey(machine, key);
    return STATUS_SUCCESS;
}

NTSTATUS EmuSvcDeleteRegistry(EmuMachine* machine, const SvcRecord* record) {
    RegRoot* root = &machine->registry;
    RegKey* key = ServiceKey(root, record);
    if (!key)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    for (const RegNode* entry = key->firstEntry; entry; entry = entry->next)
        if (entry->type == kRegEntrySubkey)
            return STATUS_SUCCESS;
    if (key->openCount) {
        key->flags |= kRegKeyDeletePending;
        return STATUS_SUCCESS;
    }
    RegKey* parent = key->parent;
    EmuRegDeleteEntry(root, key->link);
    EmuRegTouchKey(machine, parent);
    return STATUS_SUCCESS;
}
