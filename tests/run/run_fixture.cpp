#include "tests/run/run_fixture.h"

#include <filesystem>

#include "nt/file.h"

void RunFixture::SetUp() {
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    g_testRemover = TestRemoverLog{};
    UNICODE_STRING folder;
    RtlInitUnicodeString(&folder, u"C:\\");
    ASSERT_EQ(RtlSetCurrentDirectory_U(&folder), STATUS_SUCCESS);
}

uint32_t RunFixture::RunWith(TRemoverEx& run, std::vector<std::u16string> arguments,
                             const RemoverTableRow* row) {
    arguments.insert(arguments.begin(), u"C:\\rmtest.nt");
    std::vector<char16_t*> list;
    for (std::u16string& argument : arguments) {
        list.push_back(argument.data());
    }
    run.table = kTestTable;
    return run.Run(row, list.data(), static_cast<uint32_t>(list.size()));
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
