// Deleting one name of a file that keeps another, on Windows (wine64): the
// read-only file is opened up so that its name can go, and then gets its
// attributes and access list back, since it stays, reached by its other name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "native/plat.h"
#include "nt/file.h"
#include "nt/security.h"
#include "streams/streams.h"

extern "C" __declspec(dllimport) int __stdcall CreateHardLinkW(const wchar_t* name,
                                                               const wchar_t* existing,
                                                               void* security);

namespace {

const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// What Windows shows of a file that a deletion could change.
struct FileState {
    ULONG attributes = 0;
    LONGLONG write_time = 0;
    std::vector<uint8_t> security;  // owner and DACL, self-relative
    std::string content;
};

FileState StateOf(const std::u16string& path) {
    FileState state;
    HANDLE file = nullptr;
    if (!NT_SUCCESS(PlatOpenFile(&file, path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_VALID_FLAGS, FILE_OPEN))) {
        ADD_FAILURE() << "cannot open the file";
        return state;
    }
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation),
              STATUS_SUCCESS);
    state.attributes = basic.FileAttributes;
    state.write_time = basic.LastWriteTime.QuadPart;
    ULONG needed = 0;
    NtQuerySecurityObject(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, 0,
                          &needed);
    state.security.resize(needed);
    EXPECT_EQ(NtQuerySecurityObject(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    state.security.data(), needed, &needed),
              STATUS_SUCCESS);
    NtClose(file);
    ZamtorBasFile stream;
    char bytes[64];
    uint32_t count = 0;
    if (stream.Open(path.c_str(), StreamOpenExisting, StreamAccessRead, StreamShareRead, 0) ==
        kResultSuccess) {
        stream.ReadAt(0, bytes, sizeof bytes, &count);
    }
    state.content.assign(bytes, count);
    return state;
}

NTSTATUS SetAttributes(const std::u16string& path, ULONG attributes) {
    HANDLE file = nullptr;
    NTSTATUS status =
        PlatOpenFile(&file, path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, FILE_OPEN);
    if (NT_SUCCESS(status)) {
        FILE_BASIC_INFORMATION basic{};
        basic.FileAttributes = attributes;
        IO_STATUS_BLOCK io{};
        status = NtSetInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation);
        NtClose(file);
    }
    return status;
}

TEST(Deletion, AFileThatKeepsANameGetsItsAttributesAndAccessBack) {
    const std::u16string folder = u"C:\\delete-test\\";
    const std::u16string kept = folder + u"kept.exe";
    const std::u16string name = folder + u"name.exe";
    ASSERT_EQ(PlatCreateFolders(folder.c_str(), true), STATUS_SUCCESS);
    {
        ZamtorBasFile file;
        ASSERT_EQ(file.Open(kept.c_str(), StreamCreateAlways, StreamAccessWrite, 0, 0),
                  kResultSuccess);
        ASSERT_EQ(file.WriteAt(0, "MZ infected", 11, nullptr), kResultSuccess);
    }
    ASSERT_NE(CreateHardLinkW(Wide(name), Wide(kept), nullptr), 0);
    // Read-only: Windows refuses to delete a name of it until it is opened up.
    ASSERT_EQ(SetAttributes(kept, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), STATUS_SUCCESS);
    const FileState before = StateOf(kept);
    ASSERT_EQ(before.attributes & FILE_ATTRIBUTE_READONLY, ULONG{FILE_ATTRIBUTE_READONLY});

    EXPECT_EQ(PlatDeleteFile(name.c_str()), STATUS_SUCCESS);
    LONGLONG id = 0;
    EXPECT_EQ(PlatGetFileId(name.c_str(), &id), STATUS_OBJECT_NAME_NOT_FOUND);
    const FileState after = StateOf(kept);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.write_time, before.write_time);
    EXPECT_EQ(after.security, before.security);
    EXPECT_EQ(after.content, "MZ infected");

    ASSERT_EQ(SetAttributes(kept, FILE_ATTRIBUTE_NORMAL), STATUS_SUCCESS);
    EXPECT_EQ(PlatDeleteFile(kept.c_str()), STATUS_SUCCESS);
}

}  // namespace
