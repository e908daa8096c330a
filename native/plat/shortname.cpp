// A file's DOS short name, read and given through its handle: a heal gives
// it to the copy that takes the file's name, and the next run after a kill
// to whichever of the two holds the name by then.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"

char16_t* plat::ShortNameOf(HANDLE file) {
    constexpr ULONG kFixed = offsetof(FILE_NAME_INFORMATION, FileName);
    alignas(FILE_NAME_INFORMATION) uint8_t buffer[kFixed + kShortNameUnits * sizeof(char16_t)];
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(file, &io, buffer, sizeof buffer,
                                           FileAlternateNameInformation))) {
        return nullptr;
    }
    ULONG bytes = 0;
    CrtMemCpy(&bytes, buffer, sizeof bytes);
    return bytes != 0 ? CopyText(reinterpret_cast<const char16_t*>(buffer + kFixed),
                                 bytes / sizeof(char16_t))
                      : nullptr;
}

NTSTATUS plat::GiveShortName(HANDLE file, const char16_t* name) {
    const size_t units = name != nullptr ? TextLength(name) : 0;
    if (units == 0) {
        return STATUS_SUCCESS;
    }
    if (units > kShortNameUnits) {
        return STATUS_INVALID_PARAMETER;
    }
    char16_t* own = ShortNameOf(file);
    const bool same = own != nullptr && EqualsIgnoreCase(own, name);
    CrtFree(own);
    if (same) {
        return STATUS_SUCCESS;
    }
    constexpr ULONG kFixed = offsetof(FILE_NAME_INFORMATION, FileName);
    alignas(FILE_NAME_INFORMATION) uint8_t buffer[kFixed + kShortNameUnits * sizeof(char16_t)];
    const auto bytes = static_cast<ULONG>(units * sizeof(char16_t));
    CrtMemCpy(buffer, &bytes, sizeof bytes);
    CrtMemCpy(buffer + kFixed, name, bytes);
    IO_STATUS_BLOCK io{};
    // The volume refuses a name another file of the folder holds.
    return NtSetInformationFile(file, &io, buffer, kFixed + bytes, FileShortNameInformation);
}
