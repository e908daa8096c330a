// Tokens and privileges on the machine's token objects: process and thread
// tokens opened, privileges adjusted and listed, privilege names looked up,
// SIDs built and freed, and the access checks, which only validate their
// arguments. The emulated user is an administrator.
#include <cstring>

#include "api/api_ids.h"
#include "api/errors.h"
#include "api/guest.h"
#include "api/heap.h"
#include "api/security/privileges.h"
#include "api/tables.h"
#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/vm.h"

namespace {

constexpr NTSTATUS STATUS_GENERIC_NOT_MAPPED = NtStatus(0xC00000E6);
constexpr uint32_t kTokenImpersonate = 0x4;
constexpr uint32_t kTokenQuery = 0x8;
constexpr uint32_t kTokenQuerySource = 0x10;
constexpr uint32_t kTokenAdjustPrivileges = 0x20;
constexpr uint32_t kProcessQueryInformation = 0x400;
constexpr uint32_t kThreadQueryInformation = 0x40;
constexpr uint32_t kThreadSetThreadToken = 0x80;
constexpr uint32_t kPrivilegeEnabledAttribute = 0x2;  // SE_PRIVILEGE_ENABLED
constexpr uint32_t kPrivilegeRemovedAttribute = 0x4;  // SE_PRIVILEGE_REMOVED
constexpr uint32_t kLastPrivilege = 35;
constexpr uint32_t kFirstPrivilege = 2;
constexpr uint32_t kTokenPrivilegesClass = 3;
constexpr uint32_t kTokenSourceClass = 7;
constexpr uint32_t kTokenClassLast = 17;
constexpr uint32_t kSidSubAuthorityLimit = 8;
constexpr uint32_t kErrorNotAllAssigned = 1300;
constexpr uint32_t kGenericAccessBits = 0xF0000000;
constexpr uint32_t kNameLimit = 39;

ApiStatus Answer(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return 0;
}

// A fault the guest sees raised; a system call's caller reads RAX.
ApiStatus AnswerFault(CpuContext* context, CpuStatus fault) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(STATUS_ACCESS_VIOLATION);
    return ApiFault(context, fault);
}

NTSTATUS ResolveToken(CpuContext* context, uint64_t handle, uint32_t access, EmuToken** token) {
    EmuObject* object = nullptr;
    const NTSTATUS status =
        EmuHandleResolve(ApiCallerProcess(context), ApiSignExtended(context, handle), kEmuTypeToken,
                         access, &object);
    *token = reinterpret_cast<EmuToken*>(object);
    return status;
}

// The token a process or thread handle names, its handle inserted with the
// requested access unchanged and written to `output`.
ApiStatus OpenToken(CpuContext* context, uint64_t owner, uint32_t access, uint64_t output,
                    bool thread) {
    const uint64_t handle = ApiSignExtended(context, owner);
    EmuToken* token = nullptr;
    if (handle == (thread ? ~1ull : ~0ull)) {
        token = thread ? ApiCallerThread(context)->token : ApiCallerProcess(context)->token;
    } else {
        EmuObject* object = nullptr;
        if (NTSTATUS status = EmuHandleResolve(
                ApiCallerProcess(context), handle, thread ? kEmuTypeThread : kEmuTypeProcess,
                thread ? kThreadQueryInformation : kProcessQueryInformation, &object))
            return Answer(context, status);
        token = thread ? reinterpret_cast<EmuThread*>(object)->token
                       : reinterpret_cast<EmuProcess*>(object)->token;
    }
    if (!token)
        return Answer(context, STATUS_NO_TOKEN);
    ++token->header.pointerCount;
    uint64_t tokenHandle = 0;
    if (NTSTATUS status = EmuHandleInsert(ApiCallerProcess(context), &token->header, access, 0, 0,
                                          &tokenHandle)) {
        EmuObjectDereference(ApiCallerMachine(context), &token->header);
        return Answer(context, status);
    }
    // The handle stays open when it cannot be written.
    if (context->write(context, output, ApiPointerWidth(context), &tokenHandle))
        return Answer(context, STATUS_ACCESS_VIOLATION);
    return Answer(context, STATUS_SUCCESS);
}

// `allAssigned` is cleared when an entry names a privilege the token lacks.
ApiStatus AdjustPrivileges(CpuContext* context, const uint64_t* args, bool* allAssigned) {
    // TokenHandle, DisableAllPrivileges, NewState, BufferLength,
    // PreviousState, ReturnLength.
    *allAssigned = true;
    EmuToken* token = nullptr;
    const uint32_t access = kTokenAdjustPrivileges | (args[4] ? kTokenQuery : 0);
    if (NTSTATUS status = ResolveToken(context, args[0], access, &token))
        return Answer(context, status);
    if (static_cast<uint8_t>(args[1])) {
        for (uint8_t& attributes : token->privileges)
            if (attributes & kPrivilegePresent)
                attributes = kPrivilegePresent;
        return Answer(context, STATUS_SUCCESS);
    }
    uint32_t count = 0;
    if (CpuStatus fault = context->read(context, args[2], 4, &count))
        return AnswerFault(context, fault);
    for (uint32_t i = 0; i < count; ++i) {
        // LUID_AND_ATTRIBUTES {LowPart, HighPart, Attributes}.
        uint32_t entry[3];
        if (CpuStatus fault = context->read(context, args[2] + 4 + 12ull * i, sizeof entry, entry))
            return AnswerFault(context, fault);
        if (entry[0] > kLastPrivilege || !(token->privileges[entry[0]] & kPrivilegePresent)) {
            *allAssigned = false;
            continue;
        }
        // Attributes without SE_PRIVILEGE_ENABLED disable the privilege.
        uint8_t& attributes = token->privileges[entry[0]];
        if (entry[2] & kPrivilegeEnabledAttribute)
            attributes |= kPrivilegeEnabled;
        else
            attributes &= static_cast<uint8_t>(~kPrivilegeEnabled);
        if (entry[2] & kPrivilegeRemovedAttribute)
            attributes = 0;
    }
    return Answer(context, STATUS_SUCCESS);
}

// `nullTooSmall`: a null buffer answers STATUS_BUFFER_TOO_SMALL too, as
// GetTokenInformation's callers expect; the native call answers success.
ApiStatus QueryToken(CpuContext* context, const uint64_t* args, bool nullTooSmall) {
    // TokenHandle, TokenInformationClass, TokenInformation,
    // TokenInformationLength, ReturnLength.
    EmuProcess* process = ApiCallerProcess(context);
    const uint32_t length = static_cast<uint32_t>(args[3]);
    if ((length && EmuVmProbeRange(process, args[2], length, kVmPageWrite)) ||
        EmuVmProbeRange(process, args[4], 4, kVmPageWrite))
        return Answer(context, STATUS_ACCESS_VIOLATION);
    const uint32_t infoClass = static_cast<uint32_t>(args[1]);
    if (infoClass < 1 || infoClass > kTokenClassLast)
        return Answer(context, STATUS_INVALID_INFO_CLASS);
    EmuToken* token = nullptr;
    const uint32_t access = infoClass == kTokenSourceClass ? kTokenQuerySource : kTokenQuery;
    if (NTSTATUS status = ResolveToken(context, args[0], access, &token))
        return Answer(context, status);
    if (infoClass != kTokenPrivilegesClass)
        return Answer(context, STATUS_INVALID_INFO_CLASS);
    // TOKEN_PRIVILEGES: the count, then {LowPart, HighPart, Attributes} per
    // present privilege in LUID order.
    uint32_t record[1 + 3 * (kLastPrivilege + 1)] = {};
    uint32_t count = 0;
    for (uint32_t luid = kFirstPrivilege; luid <= kLastPrivilege; ++luid) {
        const uint8_t attributes = token->privileges[luid];
        if (!(attributes & kPrivilegePresent))
            continue;
        record[1 + 3 * count] = luid;
        record[3 + 3 * count] = attributes & kPrivilegeEnabled ? kPrivilegeEnabledAttribute : 0;
        ++count;
    }
    record[0] = count;
    const uint32_t size = 4 + 12 * count;
    NTSTATUS status = STATUS_SUCCESS;
    if (args[2]) {
        if (length < size)
            status = STATUS_BUFFER_TOO_SMALL;
        else if (context->write(context, args[2], size, record))
            status = STATUS_ACCESS_VIOLATION;
    } else if (nullTooSmall) {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    uint32_t written = size;
    if (context->write(context, args[4], 4, &written))
        status = STATUS_ACCESS_VIOLATION;
    return Answer(context, status);
}

// The advapi32 forms: a native fault passes on, a failure status becomes
// FALSE with its last error.
ApiStatus Win32(CpuContext* context, ApiStatus native) {
    if (native)
        return native;
    const uint32_t status = static_cast<uint32_t>(context->gpr[kCpuRax]);
    if (status & 0x80000000) {
        ApiSetLastErrorFromStatus(context, status);
        context->gpr[kCpuRax] = 0;
    } else {
        context->gpr[kCpuRax] = 1;
    }
    return 0;
}

ApiStatus AllocateSid(CpuContext* context, const uint64_t* args) {
    // IdentifierAuthority, SubAuthorityCount, SubAuthority0..7, Sid.
    const uint32_t count = static_cast<uint8_t>(args[1]);
    if (count > kSidSubAuthorityLimit)
        return Answer(context, STATUS_INVALID_SID);
    uint8_t sid[8 + 4 * kSidSubAuthorityLimit] = {1, static_cast<uint8_t>(count)};
    if (CpuStatus fault = context->read(context, args[0], 6, sid + 2))
        return ApiFault(context, fault);
    for (uint32_t i = 0; i < count; ++i) {
        const auto value = static_cast<uint32_t>(args[2 + i]);
        std::memcpy(sid + 8 + 4 * i, &value, 4);
    }
    EmuProcess* process = ApiCallerProcess(context);
    const uint32_t size = 8 + 4 * count;
    uint64_t address = EmuHeapAlloc(process, process->defaultHeap, size, 0);
    if (!address)
        return Answer(context, STATUS_NO_MEMORY);
    if (CpuStatus fault = context->write(context, address, size, sid))
        return ApiFault(context, fault);
    if (CpuStatus fault = context->write(context, args[10], ApiPointerWidth(context), &address))
        return ApiFault(context, fault);
    return Answer(context, STATUS_SUCCESS);
}

ApiStatus AccessCheckByType(CpuContext* context, const uint64_t* args, bool resultList) {
    // SecurityDescriptor, PrincipalSelfSid, ClientToken, DesiredAccess,
    // ObjectTypeList, ObjectTypeListLength, GenericMapping, PrivilegeSet,
    // PrivilegeSetLength, GrantedAccess, AccessStatus.
    uint64_t entries = 1;
    if (resultList) {
        entries = static_cast<uint32_t>(args[5]);
        const uint64_t top = ApiLongMode(context) ? ~0ull : 0xFFFFFFFFull;
        if (entries == 0 || entries > top / 4)
            return Answer(context, STATUS_INVALID_PARAMETER);
    }
    EmuProcess* process = ApiCallerProcess(context);
    if (EmuVmProbeRange(process, args[10], 4 * entries, kVmPageWrite) ||
        EmuVmProbeRange(process, args[9], 4 * entries, kVmPageWrite) ||
        EmuVmProbeRange(process, args[8], 4, kVmPageWrite))
        return Answer(context, STATUS_ACCESS_VIOLATION);
    uint32_t privilegeSetLength = 0;
    if (context->read(context, args[8], 4, &privilegeSetLength))
        return Answer(context, STATUS_ACCESS_VIOLATION);
    if ((privilegeSetLength &&
         EmuVmProbeRange(process, args[7], privilegeSetLength, kVmPageWrite)) ||
        EmuVmProbeRange(process, args[6], 16, kVmPageRead))
        return Answer(context, STATUS_ACCESS_VIOLATION);
    if (static_cast<uint32_t>(args[3]) & kGenericAccessBits)
        return Answer(context, STATUS_GENERIC_NOT_MAPPED);
    return Answer(context, STATUS_SUCCESS);
}

ApiStatus LookupPrivilege(CpuContext* context, uint64_t name, uint64_t luid, bool wide) {
    char text[kNameLimit + 1] = {};
    uint32_t stored = 0;
    if (CpuStatus fault = EmuReadGuestString(context, wide ? kGuestString16To8 : kGuestString8,
                                             name, sizeof text, text, &stored))
        return ApiFault(context, fault);
    const PrivilegeRow* row = FindPrivilege(text);
    const uint32_t value[2] = {row ? row->luid : 0, 0};
    if (CpuStatus fault = context->write(context, luid, sizeof value, const_cast<uint32_t*>(value)))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = row ? 1 : 0;
    return 0;
}

}  // namespace

ApiStatus ApiNtOpenProcessToken(CpuContext* context, const uint64_t* args) {
    // ProcessHandle, DesiredAccess, TokenHandle.
    return OpenToken(context, args[0], static_cast<uint32_t>(args[1]), args[2], false);
}

ApiStatus ApiNtOpenThreadToken(CpuContext* context, const uint64_t* args) {
    // ThreadHandle, DesiredAccess, OpenAsSelf, TokenHandle.
    return OpenToken(context, args[0], static_cast<uint32_t>(args[1]), args[3], true);
}

ApiStatus ApiNtAdjustPrivilegesToken(CpuContext* context, const uint64_t* args) {
    bool allAssigned;
    return AdjustPrivileges(context, args, &allAssigned);
}

ApiStatus ApiRtlAdjustPrivilege(CpuContext* context, const uint64_t* args) {
    // Privilege, Enable, CurrentThread, Enabled.
    EmuToken* token = static_cast<uint8_t>(args[2]) ? ApiCallerThread(context)->token
                                                    : ApiCallerProcess(context)->token;
    if (!token)
        return Answer(context, STATUS_NO_TOKEN);
    const uint32_t privilege = static_cast<uint32_t>(args[0]);
    if (privilege < kFirstPrivilege || privilege > kLastPrivilege ||
        !(token->privileges[privilege] & kPrivilegePresent))
        return Answer(context, STATUS_PRIVILEGE_NOT_HELD);
    uint8_t& attributes = token->privileges[privilege];
    const uint8_t old = attributes & kPrivilegeEnabled ? 1 : 0;
    if (static_cast<uint8_t>(args[1]))
        attributes |= kPrivilegeEnabled;
    else
        attributes &= static_cast<uint8_t>(~kPrivilegeEnabled);
    context->gpr[kCpuRax] = STATUS_SUCCESS;
    if (CpuStatus fault = context->write(context, args[3], 1, const_cast<uint8_t*>(&old)))
        return ApiFault(context, fault);
    return 0;
}

ApiStatus ApiNtQueryInformationToken(CpuContext* context, const uint64_t* args) {
    return QueryToken(context, args, false);
}

ApiStatus ApiGetTokenInformation(CpuContext* context, const uint64_t* args) {
    return Win32(context, QueryToken(context, args, true));
}

ApiStatus ApiOpenProcessToken(CpuContext* context, const uint64_t* args) {
    return Win32(context, ApiNtOpenProcessToken(context, args));
}

ApiStatus ApiOpenThreadToken(CpuContext* context, const uint64_t* args) {
    return Win32(context, ApiNtOpenThreadToken(context, args));
}

// A success sets the last error too: ERROR_NOT_ALL_ASSIGNED when an entry
// names a privilege the token does not hold, else 0.
ApiStatus ApiAdjustTokenPrivileges(CpuContext* context, const uint64_t* args) {
    bool allAssigned;
    if (ApiStatus status = Win32(context, AdjustPrivileges(context, args, &allAssigned)))
        return status;
    if (context->gpr[kCpuRax])
        ApiStoreLastError(context, allAssigned ? 0 : kErrorNotAllAssigned);
    return 0;
}

// Both forms share the handler; the row called tells them apart.
ApiStatus ApiLookupPrivilegeValue(CpuContext* context, const uint64_t* args) {
    // lpSystemName, lpName, lpLuid.
    const EmuThread* thread = ApiCallerThread(context);
    const bool wide = thread && thread->apiId == kApiAdvapi32_LookupPrivilegeValueW;
    return LookupPrivilege(context, args[1], args[2], wide);
}

ApiStatus ApiCheckTokenMembership(CpuContext* context, const uint64_t* args) {
    // TokenHandle, SidToCheck, IsMember: the user is an administrator.
    const uint32_t member = 1;
    if (CpuStatus fault = context->write(context, args[2], 4, const_cast<uint32_t*>(&member)))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiSetThreadToken(CpuContext* context, const uint64_t* args) {
    // Thread (a pointer to the handle, or NULL), Token.
    context->gpr[kCpuRax] = 0;
    uint64_t thread = ~1ull;
    if (args[0]) {
        uint64_t value = 0;
        if (CpuStatus fault = context->read(context, args[0], ApiPointerWidth(context), &value))
            return ApiFault(context, fault);
        thread = ApiSignExtended(context, value);
    }
    EmuProcess* process = ApiCallerProcess(context);
    EmuObject* object = nullptr;
    if (thread != ~1ull)
        if (NTSTATUS status =
                EmuHandleResolve(process, thread, kEmuTypeThread, kThreadSetThreadToken, &object)) {
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
            return 0;
        }
    if (args[1]) {
        EmuToken* token = nullptr;
        if (NTSTATUS status = ResolveToken(context, args[1], kTokenImpersonate, &token)) {
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
            return 0;
        }
    }
    // The thread's token is left as it is.
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiRtlAllocateAndInitializeSid(CpuContext* context, const uint64_t* args) {
    return AllocateSid(context, args);
}

ApiStatus ApiAllocateAndInitializeSid(CpuContext* context, const uint64_t* args) {
    return Win32(context, AllocateSid(context, args));
}

ApiStatus ApiRtlFreeSid(CpuContext* context, const uint64_t* args) {
    // Sid, freed from the default heap as RtlFreeHeap(heap, 0, Sid) would.
    const HeapRecord* heap = ApiCallerProcess(context)->defaultHeap;
    const uint64_t free[3] = {heap ? heap->address : 0, 0, args[0]};
    if (ApiStatus status = ApiRtlFreeHeap(context, free))
        return status;
    context->gpr[kCpuRax] = context->gpr[kCpuRax] ? 0 : args[0];
    return 0;
}

ApiStatus ApiRtlLengthRequiredSid(CpuContext* context, const uint64_t* args) {
    // SubAuthorityCount, without a limit.
    context->gpr[kCpuRax] = 8 + 4ull * static_cast<uint32_t>(args[0]);
    return 0;
}

ApiStatus ApiNtAccessCheckByType(CpuContext* context, const uint64_t* args) {
    return AccessCheckByType(context, args, false);
}

ApiStatus ApiNtAccessCheckByTypeResultList(CpuContext* context, const uint64_t* args) {
    return AccessCheckByType(context, args, true);
}
