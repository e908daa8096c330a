// Writes the demo's tree into a stand-in machine: clean files and synthetic
// samples of the families the demo cleans (Slugin and Downadup, which need no
// emulation; Parite and Protector, which the removers follow in the emulated
// machine), a driver Sality drops, a document Beast infected, the clean host
// of every infected file beside the machine for comparison, and the service
// that loads the worm's DLL.
//
//   make-samples DRIVE_C_FOLDER HOSTS_FOLDER
//
// SCOUREX_ROOT names the machine whose registry gets the service.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "nt/posix/standin.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;

bool Write(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-samples DRIVE_C_FOLDER HOSTS_FOLDER\n");
        return 2;
    }
    // Set up again, and checked again, when the registry is written.
    const std::string refusal = StandInMachineFolderRefusal();
    StandInRestart();
    if (!refusal.empty()) {
        std::fprintf(stderr, "make-samples: the machine folder cannot be used: %s\n",
                     refusal.c_str());
        return 1;
    }
    const std::filesystem::path drive(argv[1]);
    const std::filesystem::path hosts(argv[2]);
    const Bytes editor = scx_test::CleanProgram(1, 0x1400);
    const Bytes speller = scx_test::CleanDll(2);
    // Hosts that run to their end in the emulated machine; Parite's blocks
    // lie in code past what runs.
    const Bytes chess = scx_test::RunningProgram(5);
    const Bytes cards = scx_test::RunningProgram(6);
    const uint32_t chessCode = scx_test::EntryFileOffset(chess);
    const Bytes letter = scx_test::CleanDocument();
    struct File {
        const char* path;
        Bytes bytes;
        const Bytes* host;  // the clean file it was made from
    } files[] = {
        {"Program Files/Editor/editor.exe", scx_test::SluginProgram(editor), &editor},
        {"Program Files/Editor/spell.dll", scx_test::SluginInfectedDll(speller), &speller},
        {"Program Files/Editor/calc.exe", scx_test::CleanProgram(3), nullptr},
        {"Program Files/Editor/readme.txt", Text("Plain text, left alone.\r\n"), nullptr},
        {"Program Files/Games/chess.exe",
         scx_test::PariteProgram(chess, chessCode + 0x100, chessCode + 0x180), &chess},
        {"Program Files/Games/cards.exe", scx_test::ProtectorProgram(cards), &cards},
        {"Program Files/Games/dice.exe", scx_test::RunningProgram(7), nullptr},
        {"WINDOWS/system32/webhelp.dll", scx_test::SluginDroppedDll(), nullptr},
        {"WINDOWS/system32/netupd.dll", scx_test::DownadupDll(0), nullptr},
        {"WINDOWS/system32/drivers/netflt.sys", scx_test::DownadupDriver(), nullptr},
        {"WINDOWS/system32/drivers/ipfltdrv.sys", scx_test::SalityDriver(), nullptr},
        {"WINDOWS/system32/goodsvc.dll", scx_test::CleanDll(4), nullptr},
        {"Documents and Settings/Administrator/letter.doc", letter, nullptr},
        {"Documents and Settings/Administrator/report.doc", scx_test::BeastDocument(letter),
         &letter},
    };
    for (const File& file : files) {
        if (!Write(drive / file.path, file.bytes) ||
            (file.host != nullptr && !Write(hosts / file.path, *file.host))) {
            std::fprintf(stderr, "make-samples: cannot write %s\n", file.path);
            return 1;
        }
    }
    std::string error;
    const bool imported = StandInRegistryImport(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\netupd]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\netupd\\Parameters]\n"
        "\"ServiceDll\"=expand:\"C:\\\\WINDOWS\\\\system32\\\\netupd.dll\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\goodsvc]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\goodsvc\\Parameters]\n"
        "\"ServiceDll\"=expand:\"C:\\\\WINDOWS\\\\system32\\\\goodsvc.dll\"\n",
        &error);
    // The machine is taken down as the program does, leaving nothing open.
    StandInRestart();
    if (!imported) {
        std::fprintf(stderr, "make-samples: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
