#include "tests/machine/loader_fixture.h"

#include <gtest/gtest.h>


namespace loadertest {

LoaderProcess::LoaderProcess(bool is64Bit) : wide(is64Bit) {
    test.CreateFileSystem();
    test.SeedLibraries("C:\\WINDOWS\\system32", wide);
    process = test.NewLoaderProcess(wide);
    thread = test.NewThread(process);
    context = &thread->context;
}

uint64_t LoaderProcess::Word(uint64_t address) {
    return wide ? Get<uint64_t>(address) : Get<uint32_t>(address);
}

std::string LoaderProcess::Text16(uint64_t address, uint16_t bytes) {
    std::string text;
    for (uint16_t i = 0; i < bytes / 2; ++i)
        text += static_cast<char>(Get<uint16_t>(address + 2 * i));
    return text;
}

std::vector<LdrView> LoaderProcess::List(int which) {
    const uint64_t link = wide ? 0x10 : 0x08;
    const uint64_t head = process->ldrData + (wide ? 0x10 : 0x0C) + which * link;
    std::vector<LdrView> entries;
    for (uint64_t at = Word(head); at != head && entries.size() < 80; at = Word(at)) {
        const uint64_t entry = at - which * link;
        LdrView view;
        view.dllBase = Word(entry + (wide ? 0x30 : 0x18));
        view.full = Text16(Word(entry + (wide ? 0x50 : 0x28)), Get<uint16_t>(entry + (wide ? 0x48 : 0x24)));
        view.base = Text16(Word(entry + (wide ? 0x60 : 0x30)), Get<uint16_t>(entry + (wide ? 0x58 : 0x2C)));
        view.flags = Get<uint32_t>(entry + (wide ? 0x68 : 0x34));
        view.loadCount = Get<uint16_t>(entry + (wide ? 0x6C : 0x38));
        entries.push_back(view);
    }
    return entries;
}

std::vector<const EmuEvent*> LoaderProcess::Events(uint8_t code) {
    std::vector<const EmuEvent*> events;
    for (const EmuEvent* e = test.machine->firstEvent; e; e = e->link)
        if (e->code == code)
            events.push_back(e);
    return events;
}

std::vector<std::string> LoaderProcess::LoadedNames() {
    std::vector<std::string> names;
    for (const EmuEvent* e : Events(kEmuEventModuleLoaded)) {
        const std::string path = e->payload.module.path;
        names.push_back(path.substr(path.rfind('\\') + 1));
    }
    return names;
}

void LoaderProcess::AddFile(const std::string& path, const Bytes& bytes) {
    kept_.push_back(bytes);
    ASSERT_EQ(EmuVfsAddMemoryFile(test.machine, path.c_str(), nullptr, kept_.back().data(),
                                  kept_.back().size(), 0, 0),
              STATUS_SUCCESS);
}

NTSTATUS LoaderProcess::Load(const char* name, uint32_t flags, EmuModule** module) {
    uint8_t found = 0;
    return EmuLdrLoadDll(context, name, flags, module, &found);
}

Bytes BuildMingw(scx_test::TempHostFolder& folder, bool x64, const std::string& name,
                 const std::string& source, const std::string& extra) {
    const std::string c = folder.path() + "/" + name + ".c";
    scx_test::WriteHostFile(c, source);
    const std::string compiler = x64 ? "x86_64-w64-mingw32-gcc" : "i686-w64-mingw32-gcc";
    const std::string command = compiler + " -O1 -nostdlib -o " + folder.path() + "/" + name +
                                " " + c + " " + extra + " 2>&1";
    std::string log;
    EXPECT_EQ(scx_test::RunHostCommand(command, &log), 0) << command << "\n" << log;
    const std::string bytes = scx_test::ReadHostFile(folder.path() + "/" + name);
    return Bytes(bytes.begin(), bytes.end());
}

}  // namespace loadertest
