// A stand-in machine for the platform layer's tests, with short forms for
// files under C: and for the security descriptors the tests give them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "native/plat.h"
#include "nt/security.h"
#include "tests/support/standin_root.h"

namespace plat_test {

constexpr ULONG kShareAll = FILE_SHARE_VALID_FLAGS;

// A SID from its authority's last byte and its sub-authorities.
std::vector<uint8_t> MakeSid(UCHAR authority, std::initializer_list<ULONG> subs);
std::vector<uint8_t> EveryoneSid();
std::vector<uint8_t> AdministratorsSid();
// A domain user other than the token's.
std::vector<uint8_t> OtherUserSid();

struct Ace {
    bool deny;
    ACCESS_MASK mask;
    std::vector<uint8_t> sid;
};

// The self-relative owner and DACL of an object, for comparing before and after.
std::vector<uint8_t> OwnerAndDacl(HANDLE object);
// The DACL's entries (type, mask, SID) read back.
std::vector<Ace> DaclEntries(HANDLE object, bool* present = nullptr);
// Gives the object a DACL of `aces` (and `owner` when not empty).
NTSTATUS SetSecurity(HANDLE object, const std::vector<Ace>& aces,
                     const std::vector<uint8_t>& owner = {});

class PlatTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Host path of a DOS path below C: ("C:\a\b" -> <root>/drive_c/a/b).
    std::string Host(std::u16string_view dos) const;
    void WriteFile(std::u16string_view dos, std::string_view content);
    std::string ReadFile(std::u16string_view dos) const;
    bool Exists(std::u16string_view dos) const;
    // An open of the file or folder for security work (no SYNCHRONIZE).
    HANDLE OpenObject(std::u16string_view path, ACCESS_MASK access);
    NTSTATUS SetFileSecurity(std::u16string_view path, const std::vector<Ace>& aces,
                             const std::vector<uint8_t>& owner = {});
    std::vector<uint8_t> FileOwnerAndDacl(std::u16string_view path);
    std::vector<Ace> FileDacl(std::u16string_view path);
    ULONG Attributes(std::u16string_view path);
    NTSTATUS SetAttributes(std::u16string_view path, ULONG attributes);

    scx_test::TempStandInRoot root_;
};

}  // namespace plat_test
