// Removing services from every control set, with their files.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/shared.h"
#include "nt/registry.h"
#include "nt/security.h"

namespace {

constexpr unsigned kControlSets = 10;  // ControlSet000 to ControlSet009
// The longest path value a service's files are read from.
constexpr ULONG kMaxPathBytes = 519;
constexpr size_t kPathUnits = kMaxPathBytes / 2 + 1;
// Registry keys nest at most this deep; deeper trees are not walked.
constexpr int kMaxDepth = 512;
// A key name of up to 255 units in its basic information record.
constexpr ULONG kNameRecordBytes = offsetof(KEY_BASIC_INFORMATION, Name) + 256 * 2;
constexpr size_t kNameUnits = 256;

// A subkey's name, read with the subkey's index.
struct KeyName {
    char16_t text[kNameUnits];
};

// Paths and key names compare as the system compares names.
bool EqualsUpcased(const char16_t* a, const char16_t* b) {
    return plat::EqualsFolded(a, b, [](char16_t unit) { return RtlUpcaseUnicodeChar(unit); });
}

NTSTATUS OpenSubkey(HANDLE parent, const char16_t* name, ACCESS_MASK access, HANDLE* key) {
    *key = nullptr;
    plat::ObjectName object(name, parent);
    return object.ok() ? NtOpenKey(key, access, object.attributes()) : STATUS_OBJECT_NAME_INVALID;
}

NTSTATUS SubkeyName(HANDLE key, ULONG index, KeyName* name) {
    uint64_t record[kNameRecordBytes / sizeof(uint64_t) + 1];
    ULONG written = 0;
    const NTSTATUS status =
        NtEnumerateKey(key, index, KeyBasicInformation, record, sizeof(record), &written);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto* basic = reinterpret_cast<const KEY_BASIC_INFORMATION*>(record);
    const size_t units = basic->NameLength / 2;
    if (units >= kNameUnits) {
        return STATUS_BUFFER_OVERFLOW;
    }
    CrtMemCpy(name->text, basic->Name, units * sizeof(char16_t));
    name->text[units] = 0;
    return status;
}

// A REG_SZ or REG_EXPAND_SZ value of at most kMaxPathBytes, up to its NUL.
NTSTATUS ReadPathValue(HANDLE key, const char16_t* value_name, char16_t* text) {
    UNICODE_STRING name{};
    plat::CountedText(&name, value_name);
    uint64_t
        record[(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + kMaxPathBytes) / sizeof(uint64_t) +
               1];
    ULONG written = 0;
    const NTSTATUS status =
        NtQueryValueKey(key, &name, KeyValuePartialInformation, record,
                        offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + kMaxPathBytes, &written);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto* value = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(record);
    if (value->Type != REG_SZ && value->Type != REG_EXPAND_SZ) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const size_t units = value->DataLength / 2;
    size_t length = 0;
    const auto* data = reinterpret_cast<const char16_t*>(value->Data);
    while (length < units && data[length] != 0) {
        text[length] = data[length];
        ++length;
    }
    text[length] = 0;
    return STATUS_SUCCESS;
}

// The forms services name their files in, made into paths the layer opens.
void ExpandServicePath(const char16_t* text, char16_t* out, size_t capacity) {
    const char16_t* windows = PlatGetWindowsDir();
    if (plat::StartsWithIgnoreCase(text, u"%SystemRoot%")) {
        plat::FormatText(out, capacity, u"%s%s", windows, text + 12);
    } else if (plat::StartsWithIgnoreCase(text, u"%WINDIR%")) {
        plat::FormatText(out, capacity, u"%s%s", windows, text + 8);
    } else if (plat::StartsWithIgnoreCase(text, u"System32\\")) {
        plat::FormatText(out, capacity, u"%s\\%s", windows, text);
    } else if (plat::StartsWithIgnoreCase(text, u"\\??\\")) {
        plat::FormatText(out, capacity, u"%s", text + 4);
    } else {
        plat::FormatText(out, capacity, u"%s", text);
    }
}

// Whether an ImagePath, arguments and all, names the file `id`: the whole
// text, the quoted part, or any part before a blank.
bool NamesFile(char16_t* expanded, LONGLONG id) {
    LONGLONG other = 0;
    if (expanded[0] == '"') {
        size_t end = 1;
        while (expanded[end] != 0 && expanded[end] != '"') {
            ++end;
        }
        const char16_t kept = expanded[end];
        expanded[end] = 0;
        const bool named = PlatIsMachinePath(expanded + 1) &&
                           NT_SUCCESS(plat::PathFileId(expanded + 1, &other)) && other == id;
        expanded[end] = kept;
        return named;
    }
    for (size_t i = 1; expanded[i - 1] != 0; ++i) {
        if (expanded[i] != ' ' && expanded[i] != 0) {
            continue;
        }
        const char16_t kept = expanded[i];
        expanded[i] = 0;
        const bool named = PlatIsMachinePath(expanded) &&
                           NT_SUCCESS(plat::PathFileId(expanded, &other)) && other == id;
        expanded[i] = kept;
        if (named) {
            return true;
        }
    }
    return false;
}

NTSTATUS OpenServices(unsigned set, HANDLE* services) {
    char16_t name[64];
    plat::FormatText(name, 64, u"\\REGISTRY\\Machine\\System\\ControlSet%03u\\Services", set);
    plat::ObjectName object(name);
    return NtOpenKey(services, READ_CONTROL | KEY_ENUMERATE_SUB_KEYS, object.attributes());
}

// Whether a service with a key name other than `service` (in any control
// set) names the file `path` in its ImagePath: a host shared by services.
bool IsSharedHost(const char16_t* path, const char16_t* service) {
    LONGLONG id = 0;
    if (!NT_SUCCESS(plat::PathFileId(path, &id))) {
        return true;  // a file that cannot be told apart is not taken for unshared
    }
    char16_t text[kPathUnits];
    char16_t expanded[kPathUnits + 16];
    KeyName name;
    bool shared = false;
    for (unsigned set = 0; set < kControlSets && !shared; ++set) {
        HANDLE services = nullptr;
        if (!NT_SUCCESS(OpenServices(set, &services))) {
            continue;
        }
        for (ULONG index = 0; !shared && NT_SUCCESS(SubkeyName(services, index, &name)); ++index) {
            HANDLE key = nullptr;
            if (EqualsUpcased(name.text, service) ||
                !NT_SUCCESS(OpenSubkey(services, name.text, KEY_QUERY_VALUE, &key))) {
                continue;
            }
            if (NT_SUCCESS(ReadPathValue(key, u"ImagePath", text))) {
                ExpandServicePath(text, expanded, kPathUnits + 16);
                shared = NamesFile(expanded, id);
            }
            NtClose(key);
        }
        NtClose(services);
    }
    return shared;
}

// Deletes the file a path value names. The cannot-delete status only when a
// deletion was tried and failed, and then the first such file and why are
// kept in `*deletion` (null: not asked); other failures let the caller go on.
NTSTATUS DeleteNamedFile(HANDLE key, const char16_t* value_name, const char16_t* service,
                         bool image_path, PlatMetLink* met, PlatDeletion* deletion) {
    char16_t text[kPathUnits];
    NTSTATUS status = ReadPathValue(key, value_name, text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    char16_t expanded[kPathUnits + 16];
    ExpandServicePath(text, expanded, kPathUnits + 16);
    // An ImagePath that names no file as it stands is a host with arguments
    // (svchost.exe -k ...); one that another service names is a shared host.
    // Neither is deleted; the service's ServiceDll is what it runs. A path
    // that leads out of the machine names none of its files.
    if (!PlatIsMachinePath(expanded) || !plat::FileExists(expanded)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (image_path && IsSharedHost(expanded, service)) {
        return STATUS_SHARING_VIOLATION;
    }
    PlatDeletion refusal{};
    status = PlatDeleteFile(expanded, met, &refusal);
    if (NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    if (deletion != nullptr && deletion->path == nullptr && status != STATUS_STOPPED_ON_SYMLINK) {
        refusal.path = plat::CopyText(expanded, plat::TextLength(expanded));
        *deletion = refusal;
    }
    return STATUS_CANNOT_DELETE;
}

NTSTATUS DeleteServiceFiles(HANDLE key, const char16_t* service, PlatMetLink* met,
                            PlatDeletion* deletion) {
    NTSTATUS status = DeleteNamedFile(key, u"ImagePath", service, true, met, deletion);
    if (!NT_SUCCESS(status) && status != STATUS_CANNOT_DELETE) {
        HANDLE parameters = nullptr;
        status = OpenSubkey(key, u"Parameters", KEY_QUERY_VALUE, &parameters);
        if (NT_SUCCESS(status)) {
            status = DeleteNamedFile(parameters, u"ServiceDll", service, false, met, deletion);
            NtClose(parameters);
        }
    }
    return status;
}

NTSTATUS SetSecurityOn(HANDLE parent, const char16_t* name, ACCESS_MASK access,
                       SECURITY_INFORMATION part, PSECURITY_DESCRIPTOR descriptor) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenSubkey(parent, name, access, &key);
    if (NT_SUCCESS(status)) {
        status = NtSetSecurityObject(key, part, descriptor);
        NtClose(key);
    }
    return status;
}

// Gives a key and every key below it the owner and DACL of `source`.
NTSTATUS CopySecurityTree(HANDLE parent, const char16_t* name, PSECURITY_DESCRIPTOR source,
                          int depth) {
    if (depth > kMaxDepth) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Owner first: as the owner the process may then write the DACL.
    SetSecurityOn(parent, name, WRITE_OWNER, OWNER_SECURITY_INFORMATION, source);
    NTSTATUS status = SetSecurityOn(parent, name, WRITE_DAC, DACL_SECURITY_INFORMATION, source);
    HANDLE key = nullptr;
    if (NT_SUCCESS(status)) {
        status = OpenSubkey(parent, name, KEY_ENUMERATE_SUB_KEYS, &key);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* sub = static_cast<KeyName*>(CrtAlloc(sizeof(KeyName)));
    status = sub != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG index = 0; NT_SUCCESS(status); ++index) {
        status = SubkeyName(key, index, sub);
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        if (NT_SUCCESS(status)) {
            status = CopySecurityTree(key, sub->text, source, depth + 1);
        }
    }
    CrtFree(sub);
    NtClose(key);
    return status;
}

// Opens a key, taking it over (owner, then Everyone full access) when it
// refuses the open.
NTSTATUS OpenTakingOver(HANDLE parent, const char16_t* name, ACCESS_MASK access, HANDLE* key) {
    NTSTATUS status = OpenSubkey(parent, name, access, key);
    if (status != STATUS_ACCESS_DENIED) {
        return status;
    }
    HANDLE held = nullptr;
    if (NT_SUCCESS(OpenSubkey(parent, name, WRITE_OWNER, &held))) {
        PlatTakeOwnership(held);
        NtClose(held);
    }
    if (NT_SUCCESS(OpenSubkey(parent, name, WRITE_DAC, &held))) {
        PlatSetEveryoneDacl(held, GENERIC_ALL);
        NtClose(held);
    }
    return OpenSubkey(parent, name, access, key);
}

// Deletes a key below `parent` with everything below it.
NTSTATUS DeleteKeyTree(HANDLE parent, const char16_t* name, int depth) {
    if (depth > kMaxDepth) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HANDLE key = nullptr;
    NTSTATUS status = OpenTakingOver(parent, name, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* sub = static_cast<KeyName*>(CrtAlloc(sizeof(KeyName)));
    status = sub != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    // Always the first remaining subkey; one that stays ends the walk.
    while (NT_SUCCESS(status)) {
        status = SubkeyName(key, 0, sub);
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        if (NT_SUCCESS(status)) {
            status = DeleteKeyTree(key, sub->text, depth + 1);
        }
    }
    CrtFree(sub);
    NtClose(key);
    if (NT_SUCCESS(status)) {
        status = OpenTakingOver(parent, name, DELETE, &key);
    }
    if (NT_SUCCESS(status)) {
        status = NtDeleteKey(key);
        NtClose(key);
    }
    return status;
}

// Sets the service's Start to disabled. Its keys are deleted one by one (so
// on the real registry too), and a run stopped part-way must leave either
// the Parameters\ServiceDll the next run finds again, or a service the
// service manager will not start.
NTSTATUS DisableService(HANDLE services, const char16_t* service) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenTakingOver(services, service, KEY_SET_VALUE, &key);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name{};
        plat::CountedText(&name, u"Start");
        const ULONG disabled = 4;  // SERVICE_DISABLED
        status = NtSetValueKey(key, &name, 0, REG_DWORD, &disabled, sizeof disabled);
        NtClose(key);
    }
    return status;
}

// Removes one service of a Services key: opens it up when it is locked,
// deletes its files when asked, disables it, then deletes its key tree.
NTSTATUS RemoveOne(HANDLE services, const char16_t* service, bool delete_files, PlatMetLink* met,
                   PlatDeletion* deletion) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenSubkey(services, service, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &key);
    if (status == STATUS_ACCESS_DENIED) {
        void* source = plat::QuerySecurity(
            services, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &status);
        if (source != nullptr) {
            CopySecurityTree(services, service, source, 0);
            CrtFree(source);
        }
        status = OpenSubkey(services, service, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &key);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (delete_files) {
        status = DeleteServiceFiles(key, service, met, deletion);
    }
    NtClose(key);
    if (status == STATUS_CANNOT_DELETE) {
        return status;  // the key stays, so the service stays known
    }
    if (status = DisableService(services, service); !NT_SUCCESS(status)) {
        return status;  // the tree stays whole and known
    }
    return DeleteKeyTree(services, service, 0);
}

// Whether a service key's ImagePath (kind 2) or ServiceDll (kind 3) is `path`.
bool MatchesPath(HANDLE services, const char16_t* service, uint32_t kind, const char16_t* path) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenSubkey(services, service, KEY_QUERY_VALUE, &key))) {
        return false;
    }
    HANDLE holder = key;
    if (kind == kPlatServiceByServiceDll &&
        !NT_SUCCESS(OpenSubkey(key, u"Parameters", KEY_QUERY_VALUE, &holder))) {
        holder = nullptr;
    }
    char16_t text[kPathUnits];
    const bool matches =
        holder != nullptr &&
        NT_SUCCESS(ReadPathValue(
            holder, kind == kPlatServiceByServiceDll ? u"ServiceDll" : u"ImagePath", text)) &&
        EqualsUpcased(text, path);
    if (holder != nullptr && holder != key) {
        NtClose(holder);
    }
    NtClose(key);
    return matches;
}

// A REG_DWORD value.
NTSTATUS ReadWordValue(HANDLE key, const char16_t* value_name, ULONG* word) {
    UNICODE_STRING name{};
    plat::CountedText(&name, value_name);
    uint64_t record[(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 8) / sizeof(uint64_t) + 1];
    ULONG written = 0;
    const NTSTATUS status =
        NtQueryValueKey(key, &name, KeyValuePartialInformation, record, sizeof(record), &written);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto* value = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(record);
    if (value->Type != REG_DWORD || value->DataLength != sizeof(ULONG)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    CrtMemCpy(word, value->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

bool HostsInSvchost(const char16_t* image_path) {
    for (const char16_t* at = image_path; *at != 0; ++at) {
        if (plat::StartsWithIgnoreCase(at, u"svchost.exe -k ")) {
            return at == image_path || at[-1] == '\\';
        }
    }
    return false;
}

// What a removal by ServiceDll leaves when it stops between deleting the
// Parameters key and the service key (the registry cannot delete both in one
// change): the service already disabled, hosted by svchost, with no
// Parameters key left to match by. Such a service can never run again.
bool IsRemovalLeftover(HANDLE services, const char16_t* service) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenSubkey(services, service, KEY_QUERY_VALUE, &key))) {
        return false;
    }
    HANDLE parameters = nullptr;
    const NTSTATUS missing = OpenSubkey(key, u"Parameters", KEY_QUERY_VALUE, &parameters);
    if (NT_SUCCESS(missing)) {
        NtClose(parameters);
    }
    ULONG start = 0;
    char16_t text[kPathUnits];
    const bool leftover = missing == STATUS_OBJECT_NAME_NOT_FOUND &&
                          NT_SUCCESS(ReadWordValue(key, u"Start", &start)) && start == 4 &&
                          NT_SUCCESS(ReadPathValue(key, u"ImagePath", text)) &&
                          HostsInSvchost(text) &&
                          ReadPathValue(key, u"ServiceDll", text) == STATUS_OBJECT_NAME_NOT_FOUND;
    NtClose(key);
    return leftover;
}

struct Outcome {
    bool removed = false;
    NTSTATUS failure = STATUS_SUCCESS;
    void Add(NTSTATUS status) {
        if (NT_SUCCESS(status)) {
            removed = true;
        } else if (NT_SUCCESS(failure)) {
            failure = status;
        }
    }
};

}  // namespace

NTSTATUS PlatRemoveService(const char16_t* name_or_path, uint32_t mode, PlatMetLink* met,
                           PlatDeletion* deletion) {
    if (deletion != nullptr) {
        *deletion = PlatDeletion{};
    }
    const uint32_t kind = mode & 0xFF;
    const bool delete_files = (mode & kPlatServiceDeleteFiles) != 0;
    if (name_or_path == nullptr || name_or_path[0] == 0 || kind < kPlatServiceByName ||
        kind > kPlatServiceByServiceDll) {
        return STATUS_INVALID_PARAMETER;
    }
    if (kind == kPlatServiceByName) {
        // A key name has no backslash; one would reach a key further down.
        const size_t length = plat::TextLength(name_or_path);
        for (size_t i = 0; i < length; ++i) {
            if (name_or_path[i] == '\\') {
                return static_cast<NTSTATUS>(kResultNotFound);
            }
        }
        if (length >= kNameUnits) {
            return static_cast<NTSTATUS>(kResultNotFound);
        }
    }
    Outcome outcome;
    KeyName name;
    for (unsigned set = 0; set < kControlSets; ++set) {
        HANDLE services = nullptr;
        if (!NT_SUCCESS(OpenServices(set, &services))) {
            continue;
        }
        if (kind == kPlatServiceByName) {
            HANDLE key = nullptr;
            const NTSTATUS found = OpenSubkey(services, name_or_path, KEY_QUERY_VALUE, &key);
            if (NT_SUCCESS(found)) {
                NtClose(key);
            }
            if (NT_SUCCESS(found) || found == STATUS_ACCESS_DENIED) {
                outcome.Add(RemoveOne(services, name_or_path, delete_files, met, deletion));
            }
        } else {
            for (ULONG index = 0; NT_SUCCESS(SubkeyName(services, index, &name));) {
                if (MatchesPath(services, name.text, kind, name_or_path) ||
                    (kind == kPlatServiceByServiceDll && IsRemovalLeftover(services, name.text))) {
                    const NTSTATUS status =
                        RemoveOne(services, name.text, delete_files, met, deletion);
                    outcome.Add(status);
                    if (NT_SUCCESS(status)) {
                        continue;  // the next subkey has moved to this index
                    }
                }
                ++index;
            }
        }
        NtClose(services);
    }
    if (!NT_SUCCESS(outcome.failure)) {
        return outcome.failure;
    }
    return outcome.removed ? STATUS_SUCCESS : static_cast<NTSTATUS>(kResultNotFound);
}
