// The shield's test device: absent by default; when installed it answers the
// switch-off and switch-on controls, records them and fails when told to.
#include <gtest/gtest.h>

#include <cstring>

#include "nt/device.h"
#include "nt/file.h"
#include "nt/sync.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::NtName;

constexpr ULONG kOff = 0x5349A00C;
constexpr ULONG kOn = 0x5349A010;

// Opens the device as the platform layer does.
NTSTATUS OpenShield(HANDLE* shield, ACCESS_MASK access = FILE_READ_DATA | FILE_WRITE_DATA) {
    NtName name(u"\\Global??\\Zamtor7Rs");
    IO_STATUS_BLOCK io{};
    return NtCreateFile(shield, access, &name.attributes, &io, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, 0, nullptr, 0);
}

NTSTATUS SwitchOff(HANDLE shield, uint32_t* state, HANDLE event = nullptr) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtDeviceIoControlFile(shield, event, nullptr, nullptr, &io, kOff,
                                                  nullptr, 0, state, sizeof(*state));
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(io.Information, 4u);
    }
    return status;
}

NTSTATUS SwitchOn(HANDLE shield, uint32_t state) {
    IO_STATUS_BLOCK io{};
    return NtDeviceIoControlFile(shield, nullptr, nullptr, nullptr, &io, kOn, &state, sizeof(state),
                                 nullptr, 0);
}

class StandInShield : public ::testing::Test {
protected:
    scx_test::TempStandInRoot root_;
};

TEST_F(StandInShield, NoShieldIsInstalledByDefault) {
    HANDLE shield = nullptr;
    EXPECT_EQ(OpenShield(&shield), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(root_.ShieldLog(), "");
}

TEST_F(StandInShield, SwitchesAreAnsweredAndRecorded) {
    root_.EnableShield("state = 5A5A0001\n");
    HANDLE shield = nullptr;
    ASSERT_EQ(OpenShield(&shield), STATUS_SUCCESS);
    HANDLE event = nullptr;
    ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE_B),
              STATUS_SUCCESS);
    uint32_t outer = 0;
    uint32_t inner = 0;
    ASSERT_EQ(SwitchOff(shield, &outer, event), STATUS_SUCCESS);
    LARGE_INTEGER now{};
    EXPECT_EQ(NtWaitForSingleObject(event, FALSE_B, &now), STATUS_WAIT_0);
    ASSERT_EQ(SwitchOff(shield, &inner), STATUS_SUCCESS);
    EXPECT_EQ(outer, 0x5A5A0001u);
    EXPECT_EQ(inner, 0x5A5A0002u);
    EXPECT_EQ(SwitchOn(shield, inner), STATUS_SUCCESS);
    EXPECT_EQ(SwitchOn(shield, outer), STATUS_SUCCESS);
    EXPECT_EQ(root_.ShieldLog(), "off 5A5A0001\noff 5A5A0002\non 5A5A0002\non 5A5A0001\n");
    EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(shield), STATUS_SUCCESS);
}

TEST_F(StandInShield, TheShieldFailsWhenToldTo) {
    root_.EnableShield("fail-off = C0000022\n");
    HANDLE shield = nullptr;
    ASSERT_EQ(OpenShield(&shield), STATUS_SUCCESS);
    uint32_t state = 0;
    EXPECT_EQ(SwitchOff(shield, &state), STATUS_ACCESS_DENIED);
    // The shield file is read at every call.
    scx_test::WriteHostFile(root_.path() + "/shield", "fail-on = C0000001\n");
    ASSERT_EQ(SwitchOff(shield, &state), STATUS_SUCCESS);
    EXPECT_EQ(SwitchOn(shield, state), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(NtClose(shield), STATUS_SUCCESS);
    scx_test::WriteHostFile(root_.path() + "/shield", "fail-open = C0000043\n");
    EXPECT_EQ(OpenShield(&shield), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(root_.ShieldLog(),
              "off failed C0000022\noff 00000001\non 00000001 failed C0000001\n"
              "open failed C0000043\n");
}

TEST_F(StandInShield, RightsAndBuffersAreChecked) {
    root_.EnableShield();
    HANDLE shield = nullptr;
    ASSERT_EQ(OpenShield(&shield, FILE_READ_DATA), STATUS_SUCCESS);
    uint32_t state = 0;
    // Both controls need write access to the device.
    EXPECT_EQ(SwitchOff(shield, &state), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(shield), STATUS_SUCCESS);
    ASSERT_EQ(OpenShield(&shield), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    uint16_t small = 0;
    EXPECT_EQ(NtDeviceIoControlFile(shield, nullptr, nullptr, nullptr, &io, kOff, nullptr, 0,
                                    &small, sizeof(small)),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(NtDeviceIoControlFile(shield, nullptr, nullptr, nullptr, &io, kOn, &small,
                                    sizeof(small), nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NtDeviceIoControlFile(shield, nullptr, nullptr, nullptr, &io, 0x5349A014, nullptr, 0,
                                    nullptr, 0),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(
        NtDeviceIoControlFile(shield, nullptr, nullptr, nullptr, &io, kOff, nullptr, 0, nullptr, 4),
        STATUS_ACCESS_VIOLATION);
    LARGE_INTEGER at{};
    char buffer[4];
    EXPECT_EQ(
        NtReadFile(shield, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer), &at, nullptr),
        STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(root_.ShieldLog(), "");
    EXPECT_EQ(NtClose(shield), STATUS_SUCCESS);

    // Control requests on a file that is no device.
    HANDLE file = nullptr;
    ASSERT_EQ(scx_test::Create(u"\\??\\C:\\plain.txt", &file, GENERIC_WRITE, 0, FILE_CREATE),
              STATUS_SUCCESS);
    EXPECT_EQ(NtDeviceIoControlFile(file, nullptr, nullptr, nullptr, &io, kOff, nullptr, 0, &state,
                                    sizeof(state)),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

}  // namespace
