// The seeded registry: keys and values whose names and data stay in the
// tables. The entries borrow them, so no later change of a value, and no
// deletion, writes into or frees table text.
#include <cstring>

#include "machine/registry.h"
#include "machine/seeds.h"

namespace {

constexpr uint32_t kSeedKeyCapacity = 128;

RegKey* KeyRoot(RegRoot* registry, int32_t parent) {
    switch (parent) {
    case kSeedRootSoftware:
        return registry->software;
    case kSeedRootClasses:
        return registry->classes;
    case kSeedRootCurrentControlSet:
        return registry->currentControlSet;
    case kSeedRootCurrentUser:
        return registry->currentUser;
    default:
        return nullptr;
    }
}

// Counted as the guest's additions are: one more entry and its bytes.
bool Fits(const RegRoot* registry, uint64_t bytes) {
    return registry->entryCount < registry->entryLimit &&
           uint64_t{registry->bytesUsed} + bytes <= registry->byteLimit;
}

}  // namespace

void EmuSetupRegistry(EmuMachine* machine) {
    RegRoot* registry = &machine->registry;
    if (!registry->namespaceRoot)
        return;
    // What each key row made, for the rows below it and the values; null for
    // a skipped row.
    RegKey* made[kSeedKeyCapacity] = {};
    for (uint32_t i = 0; i < kSeedKeyCapacity && kSeedKeys[i].name; ++i) {
        const SeedKeyRow& row = kSeedKeys[i];
        RegKey* parent = row.parent < 0 ? KeyRoot(registry, row.parent) : made[row.parent];
        const auto length = static_cast<uint32_t>(std::strlen(row.name));
        if (parent && Fits(registry, uint64_t{kRegEntryBytes} + length + kRegKeyBytes))
            made[i] = EmuRegCreateSubkey(machine, parent, row.name, length,
                                         row.flags | kRegEntryBorrowedName);
    }
    for (const SeedValueRow* row = kSeedValues; row->name; ++row) {
        RegKey* key = row->key < kSeedKeyCapacity ? made[row->key] : nullptr;
        const auto length = static_cast<uint32_t>(std::strlen(row->name));
        if (!key || !Fits(registry, uint64_t{kRegEntryBytes} + length))
            continue;
        RegNode* entry = EmuRegNewEntry(registry, kRegEntryValue, row->name, length,
                                        kRegEntryBorrowedName | kRegEntryBorrowedData);
        if (!entry)
            continue;
        const uint32_t size = row->size == kSeedTextSize
                                  ? static_cast<uint32_t>(std::strlen(row->data) + 1)
                                  : static_cast<uint32_t>(row->size);
        EmuRegBorrowEntryData(registry, entry, row->data, size);
        entry->valueType = row->type;
        EmuRegLinkEntry(key, entry);
    }
}
