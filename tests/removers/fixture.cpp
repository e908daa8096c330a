#include "tests/removers/fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "nt/file.h"
#include "tests/remover/memory_file.h"

namespace scx_test {

const RemoverTableRow& Row(const char16_t* shortId) {
    static const RemoverTableRow kNone{};
    const RemoverTableRow* row = FindRemoverById(shortId);
    EXPECT_NE(row, nullptr) << Narrow(shortId);
    return row != nullptr ? *row : kNone;
}

Bytes MingwHost(const char* name) {
    std::ifstream file(std::string(SCOUREX_REMOVER_HOSTS) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Bytes Assemble(const std::string& source) {
    TempHostFolder folder;
    const std::string input = folder.path() + "/code.asm";
    const std::string output = folder.path() + "/code.bin";
    WriteHostFile(input, source);
    std::string messages;
    const std::string command = "nasm -f bin -o " + output + " " + input + " 2>&1";
    EXPECT_EQ(RunHostCommand(command, &messages), 0) << messages;
    const std::string code = ReadHostFile(output);
    return Bytes(code.begin(), code.end());
}

Engine::Engine(const char16_t* shortId) {
    EXPECT_EQ(Row(shortId).entry(&run_), kResultSuccess);
}

void Engine::Scan(const Bytes& bytes) {
    file_ = MemoryFile(bytes);
    // As the run does before each file.
    run_.Descriptor()->status = TaskStatusOk;
    EXPECT_EQ(run_.ScanStream(file_.get()), kResultSuccess);
}

uint32_t Engine::Heal() {
    RemoverDescriptor* descriptor = run_.Descriptor();
    descriptor->stream = file_.get();
    const uint32_t result = descriptor->Heal(&run_, file_.get());
    descriptor->stream = nullptr;
    healed = StreamBytes(*file_);
    return result;
}

void RemoverRun::SetUp() {
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    UNICODE_STRING folder;
    RtlInitUnicodeString(&folder, u"C:\\");
    ASSERT_EQ(RtlSetCurrentDirectory_U(&folder), STATUS_SUCCESS);
}

std::string RemoverRun::RunRemover(const char16_t* shortId, std::vector<std::u16string> arguments,
                                   bool postLogon) {
    arguments.insert(arguments.begin(), {u"C:\\rmtest.nt", u"-log", u"C:\\run.log"});
    if (postLogon) {
        arguments.push_back(u"-postlogon");
    }
    std::vector<char16_t*> list;
    for (std::u16string& argument : arguments) {
        list.push_back(argument.data());
    }
    {
        TRemoverEx run;
        EXPECT_EQ(run.Run(&Row(shortId), list.data(), static_cast<uint32_t>(list.size())), 0u);
    }
    std::string log;
    for (const uint8_t byte : Get("run.log")) {
        if (byte != '\r') {
            log += static_cast<char>(byte);
        }
    }
    return log;
}

void RemoverRun::Put(const std::string& path, const Bytes& content) {
    const std::filesystem::path host = root_.DriveC() + "/" + path;
    std::filesystem::create_directories(host.parent_path());
    WriteHostFile(host.string(), std::string(content.begin(), content.end()));
}

Bytes RemoverRun::Get(const std::string& path) const {
    const std::string text = ReadHostFile(root_.DriveC() + "/" + path);
    return Bytes(text.begin(), text.end());
}

bool RemoverRun::Exists(const std::string& path) const {
    return HostPathExists(root_.DriveC() + "/" + path);
}

}  // namespace scx_test
