// Generic access mapping, access checks, the process token and client ids.
#include "machine/objects.h"
#include "machine/seeds.h"

namespace {

struct TokenPrivilege {
    uint8_t luid;
    uint8_t attributes;
};

// What every process token starts with; every other LUID is absent.
constexpr TokenPrivilege kTokenPrivileges[] = {
    {5, 1},   // SeIncreaseQuotaPrivilege
    {8, 1},   // SeSecurityPrivilege
    {9, 1},   // SeTakeOwnershipPrivilege
    {10, 3},  // SeLoadDriverPrivilege
    {11, 1},  // SeSystemProfilePrivilege
    {12, 1},  // SeSystemtimePrivilege
    {13, 1},  // SeProfileSingleProcessPrivilege
    {14, 1},  // SeIncreaseBasePriorityPrivilege
    {15, 1},  // SeCreatePagefilePrivilege
    {17, 1},  // SeBackupPrivilege
    {18, 1},  // SeRestorePrivilege
    {19, 1},  // SeShutdownPrivilege
    {20, 1},  // SeDebugPrivilege
    {22, 1},  // SeSystemEnvironmentPrivilege
    {23, 3},  // SeChangeNotifyPrivilege
    {24, 1},  // SeRemoteShutdownPrivilege
    {25, 1},  // SeUndockPrivilege
    {28, 1},  // SeManageVolumePrivilege
    {29, 3},  // SeImpersonatePrivilege
    {30, 3},  // SeCreateGlobalPrivilege
};
static_assert(sizeof(kTokenPrivileges) / sizeof(kTokenPrivileges[0]) == 20);

const EmuToken* TokenOf(const EmuThread* thread, const EmuProcess* process) {
    if (thread && thread->token)
        return thread->token;
    if (!process && thread)
        process = thread->process;
    return process ? process->token : nullptr;
}

bool HasPrivilege(const EmuToken* token, uint32_t luid, uint8_t mask) {
    if (!token)
        return true;
    return luid < kTokenPrivilegeCount && (token->privileges[luid] & mask) == mask;
}

bool BitSet(const EmuMachine* machine, uint32_t bit) {
    return machine->clientIdBitmap[bit / 32] & (1u << (bit % 32));
}

}  // namespace

uint32_t EmuMapGenericAccess(const EmuObject* object, uint32_t access) {
    const ObjectTypeRow* row = object ? EmuObjectTypeRow(object->type) : nullptr;
    if (!row)
        return 0;
    if (access & kAccessGenericRead)
        access |= row->genericRead;
    if (access & kAccessGenericWrite)
        access |= row->genericWrite;
    if (access & kAccessGenericExecute)
        access |= row->genericExecute;
    if (access & kAccessGenericAll)
        access |= row->genericAll;
    return access & 0x0FFFFFFF;
}

NTSTATUS EmuCheckAccess(EmuThread* thread, const EmuObject* object, uint32_t* access) {
    const ObjectTypeRow* row = EmuObjectTypeRow(object->type);
    const uint32_t valid = row ? row->validAccess : 0;
    uint32_t wanted = *access;
    const EmuMachine* machine = object->machine;
    if ((wanted & kAccessSystemSecurity) &&
        !(machine->settings.machineFlags & kMachineSystemSecurity) &&
        !HasPrivilege(TokenOf(thread, nullptr), kSeSecurityPrivilege, kPrivilegeEnabled))
        return STATUS_PRIVILEGE_NOT_HELD;
    if (wanted == 0 || (wanted & ~(valid | kAccessSystemSecurity | kAccessMaximumAllowed)))
        return STATUS_ACCESS_DENIED;
    if (wanted & kAccessMaximumAllowed)
        wanted = (wanted & ~kAccessMaximumAllowed) | valid;
    *access = wanted;
    return STATUS_SUCCESS;
}

EmuToken* EmuCreateToken(EmuMachine* machine) {
    static_assert(sizeof(EmuToken) <= kEmuTokenSize);
    auto* token = reinterpret_cast<EmuToken*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeToken, kEmuTokenSize));
    if (!token)
        return nullptr;
    for (const TokenPrivilege& privilege : kTokenPrivileges)
        token->privileges[privilege.luid] = privilege.attributes;
    return token;
}

bool EmuTokenHasPrivilege(CpuContext* context, uint32_t luid, uint8_t mask) {
    const auto* thread = reinterpret_cast<const EmuThread*>(context->userSlots[kEmuSlotThread]);
    const auto* process = reinterpret_cast<const EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    return HasPrivilege(TokenOf(thread, process), luid, mask);
}

uint32_t EmuAllocClientId(EmuMachine* machine) {
    constexpr uint32_t kBits = 256;
    constexpr uint32_t kReservedBits = 128;  // ids up to 512 belong to the predefined processes
    bool full = true;
    for (uint32_t word : machine->clientIdBitmap)
        full = full && word == 0xFFFFFFFF;
    if (full)
        return 4 * machine->nextClientId++;
    uint32_t& seed = machine->settings.clientIdSeed;
    seed *= 3;
    uint32_t bit = machine->totalTicks != 0 ? (machine->totalTicks + seed) & 0xFF
                                            : (machine->settings.clientIdStartOffset + seed) & 0xFF;
    while (BitSet(machine, bit))
        bit = (bit + 1) % kBits;
    if (bit <= kReservedBits)
        return 4 * machine->nextClientId++;
    machine->clientIdBitmap[bit / 32] |= 1u << (bit % 32);
    return 4 * bit;
}

NTSTATUS EmuValidateClientId(EmuMachine* machine, uint32_t processId, uint32_t threadId,
                             int32_t* row) {
    processId &= ~3u;
    threadId &= ~3u;
    auto inUse = [machine](uint32_t id) { return id >= 1024 || BitSet(machine, id / 4); };
    auto find = [](uint32_t PredefinedProcessRow::*field, uint32_t id) {
        for (uint32_t i = 0; i < kPredefinedProcessCount; ++i)
            if (kPredefinedProcesses[i].*field == id)
                return static_cast<int32_t>(i);
        return -1;
    };
    int32_t found;
    if (threadId == 0) {
        found = find(&PredefinedProcessRow::processId, processId);
        if (found < 0 || !inUse(processId))
            return STATUS_INVALID_CID;
    } else {
        found = find(&PredefinedProcessRow::threadId, threadId);
        if (found < 0 || !inUse(threadId))
            return STATUS_INVALID_CID;
        if (processId && (find(&PredefinedProcessRow::processId, processId) != found || !inUse(processId)))
            return STATUS_INVALID_CID;
    }
    *row = found;
    return STATUS_SUCCESS;
}

void EmuReleaseClientId(EmuMachine* machine, uint32_t id) {
    if (id != 0 && id < 1024)
        machine->clientIdBitmap[id / 128] &= ~(1u << (id / 4 % 32));
}
