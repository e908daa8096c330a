#include "tests/run/run_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "nt/file.h"
#include "remover/main.h"
#include "tests/support/cut_points.h"

void RunFixture::SetUp() {
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    g_testRemover = TestRemoverLog{};
    UNICODE_STRING folder;
    RtlInitUnicodeString(&folder, u"C:\\");
    ASSERT_EQ(RtlSetCurrentDirectory_U(&folder), STATUS_SUCCESS);
}

void DiskDFixture::SetUp() {
    RunFixture::SetUp();
    root_.WriteMachineFile("drives", "D: " + disk_.path() + "\n");
    std::filesystem::create_directories(Files());
    std::filesystem::create_directories(root_.DriveC() + "/elsewhere");
}

void BesideAnotherUserFixture::SetUp() {
    RunFixture::SetUp();
    if (geteuid() != 0) {
        GTEST_SKIP() << "another local user needs root to be made";
    }
    ASSERT_EQ(chmod(top_.path().c_str(), 0755), 0);
}

namespace {

// The arguments after the program's name, as main gets them.
std::vector<char16_t*> ListOf(std::vector<std::u16string>& arguments) {
    arguments.insert(arguments.begin(), u"C:\\rmtest.nt");
    std::vector<char16_t*> list;
    for (std::u16string& argument : arguments) {
        list.push_back(argument.data());
    }
    return list;
}

}  // namespace

uint32_t RunFixture::RunWith(TRemoverEx& run, std::vector<std::u16string> arguments,
                             const RemoverTableRow* row) {
    std::vector<char16_t*> list = ListOf(arguments);
    run.table = kTestTable;
    return run.Run(row, list.data(), static_cast<uint32_t>(list.size()));
}

uint32_t RunFixture::ExitStatusOf(std::vector<std::u16string> arguments) {
    std::vector<char16_t*> list = ListOf(arguments);
    return ConBootTimeRun(kTestTable, list.data(), static_cast<uint32_t>(list.size()));
}

void RunFixture::ExpectEveryCutScanUndone(const std::string& hostFolder, const std::u16string& area,
                                          const std::u16string& elsewhere,
                                          const std::function<void()>& asBefore) {
    const auto scan = [&] {
        g_testRemover = TestRemoverLog{};
        TRemoverEx run;
        RunWith(run, {u"-noheal", area});
    };
    const size_t points = scx_test::ChangesOf(hostFolder, u"\\files", scan).size();
    ASSERT_EQ(g_testRemover.scanned.size(), 1u);  // read through the grant
    asBefore();
    ASSERT_GT(points, 0u);
    for (size_t point = 1; point <= points; ++point) {
        SCOPED_TRACE(point);
        scx_test::RunKilledAt(hostFolder, u"\\files", static_cast<int>(point), scan);
        {
            TRemoverEx run;
            RunWith(run, {elsewhere});
        }
        asBefore();
        EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
    }
}

void RunFixture::Put(const std::string& path, const std::string& content) {
    const std::filesystem::path host = root_.DriveC() + "/" + path;
    std::filesystem::create_directories(host.parent_path());
    scx_test::WriteHostFile(host.string(), content);
}

std::string RunFixture::Get(const std::string& path) const {
    return scx_test::ReadHostFile(root_.DriveC() + "/" + path);
}

bool RunFixture::Exists(const std::string& path) const {
    return scx_test::HostPathExists(root_.DriveC() + "/" + path);
}

std::vector<std::string> RunFixture::Areas(const TRemoverEx& run) const {
    std::vector<std::string> areas;
    for (const ScanAreaNode* area = run.areas; area != nullptr; area = area->next) {
        areas.push_back(scx_test::Narrow(area->text));
    }
    return areas;
}

uint32_t RunFixture::ExitStatusWithHook(StandInFaultHook hook, void* context,
                                        std::vector<std::u16string> arguments) {
    g_testRemover = TestRemoverLog{};
    g_testRemover.heals = 2;  // past the heals that ask for another scan
    StandInSetFaultHook(hook, context);
    const uint32_t status = ExitStatusOf(std::move(arguments));
    StandInSetFaultHook(nullptr, nullptr);
    return status;
}

Midway g_midway;

void RenameMidway() {
    if (g_midway.done) {
        return;
    }
    g_midway.done = true;
    for (const Midway::Rename& rename : g_midway.renames) {
        if (g_midway.user != 0) {
            g_midway.failed = scx_test::RenameAsUser(g_midway.user, g_midway.folder, rename.from,
                                                     rename.to, rename.exchange);
        } else {
            const std::string from = g_midway.folder + "/" + rename.from;
            const std::string to = g_midway.folder + "/" + rename.to;
            g_midway.failed = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                        rename.exchange ? RENAME_EXCHANGE : 0) == 0
                                  ? 0
                                  : errno;
        }
        if (g_midway.failed != 0) {
            return;
        }
    }
}

void ExpectDriveDLost(const std::string& shown, const std::string& reason) {
    const std::string line = "D:\\ can no longer be read: " + reason + ".\n";
    const size_t at = shown.find(line);
    EXPECT_NE(at, std::string::npos) << shown;
    EXPECT_EQ(shown.find("can no longer be read", at + line.size()), std::string::npos) << shown;
    EXPECT_NE(shown.find("Work not complete: a disk could no longer be read."), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Work complete."), std::string::npos) << shown;
}
