// The administrator test and the paging-file list of the running system.
#include <windows.h>

#include "native/crt.h"
#include "win32/system.h"
#include "win32/win32.h"

namespace {

bool IsWindowsNt() {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExW(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// Whether `token` may open a descriptor that grants access to the
// Administrators group only.
bool PassesAdministratorsOnly(HANDLE token, PSID administrators) {
    const DWORD aclSize =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(administrators);
    HANDLE heap = GetProcessHeap();
    auto* descriptor =
        static_cast<PSECURITY_DESCRIPTOR>(HeapAlloc(heap, 0, SECURITY_DESCRIPTOR_MIN_LENGTH));
    auto* acl = static_cast<PACL>(HeapAlloc(heap, 0, aclSize));
    BOOL granted = FALSE;
    if (descriptor != nullptr && acl != nullptr &&
        InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        InitializeAcl(acl, aclSize, ACL_REVISION2) &&
        AddAccessAllowedAce(acl, ACL_REVISION2, 3, administrators) &&
        SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) &&
        SetSecurityDescriptorGroup(descriptor, administrators, FALSE) &&
        SetSecurityDescriptorOwner(descriptor, administrators, FALSE) &&
        IsValidSecurityDescriptor(descriptor)) {
        GENERIC_MAPPING mapping = {1, 2, 0, 3};
        alignas(PRIVILEGE_SET) uint8_t privileges[20];
        DWORD privilegesSize = sizeof privileges;
        DWORD access = 0;
        if (!AccessCheck(descriptor, token, 1, &mapping,
                         reinterpret_cast<PPRIVILEGE_SET>(privileges), &privilegesSize, &access,
                         &granted)) {
            granted = FALSE;
        }
    }
    if (acl != nullptr) {
        HeapFree(heap, 0, acl);
    }
    if (descriptor != nullptr) {
        HeapFree(heap, 0, descriptor);
    }
    return granted != FALSE;
}

// Process-wide: the list is read once and kept (an empty one is read again).
W32PagingList g_pagingFiles;

constexpr wchar_t kMemoryManagement[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

// The value's text as a heap block of `*units` characters with a closing NUL
// after them; null when it cannot be read.
char16_t* QueryText(HKEY key, const wchar_t* name, size_t* units) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ)) {
        return nullptr;
    }
    auto* text = static_cast<char16_t*>(CrtAlloc(size + 2 * sizeof(char16_t)));
    if (text == nullptr) {
        return nullptr;
    }
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
        ERROR_SUCCESS) {
        CrtFree(text);
        return nullptr;
    }
    *units = size / sizeof(char16_t);
    text[*units] = 0;
    text[*units + 1] = 0;
    return text;
}

void ReadPagingFiles(W32PagingList* list) {
    if (!IsWindowsNt()) {
        const char16_t* windows = W32GetWindowsDir();
        char16_t path[MAX_PATH + 16];
        size_t length = 0;
        for (; windows[length] != 0 && length < MAX_PATH; ++length) {
            path[length] = windows[length];
        }
        for (const char16_t* name = u"\\WIN386.SWP"; *name != 0; ++name) {
            path[length++] = *name;
        }
        W32PagingListFromExisting(list, path, length);
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMemoryManagement, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    size_t units = 0;
    char16_t* value = QueryText(key, L"ExistingPageFiles", &units);
    if (value != nullptr) {
        W32PagingListFromExisting(list, value, units);
    } else if ((value = QueryText(key, L"PagingFiles", &units)) != nullptr) {
        W32PagingListFromPagingFiles(list, value, units);
    }
    CrtFree(value);
    RegCloseKey(key);
}

}  // namespace

bool W32IsAdministrator() {
    if (!IsWindowsNt()) {
        return true;
    }
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, TRUE, &token)) {
        if (GetLastError() != ERROR_NO_TOKEN ||
            !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)) {
            return false;
        }
    }
    bool answer = false;
    HANDLE impersonation = nullptr;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (DuplicateToken(token, SecurityImpersonation, &impersonation) &&
        AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                 DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        answer = PassesAdministratorsOnly(impersonation, administrators);
    }
    if (administrators != nullptr) {
        FreeSid(administrators);
    }
    if (impersonation != nullptr) {
        CloseHandle(impersonation);
    }
    CloseHandle(token);
    return answer;
}

bool W32IsPagingFile(const char16_t* path) {
    if (g_pagingFiles.text[0] == 0) {
        ReadPagingFiles(&g_pagingFiles);
    }
    return W32PagingListHas(g_pagingFiles, path);
}
