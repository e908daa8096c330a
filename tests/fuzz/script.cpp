// Scan scripts, run whole by the program over a small stand-in machine that
// is laid out afresh for every input. Nothing may leave the machine: every
// operation on the host's own files (Z:) is refused.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nt/posix/standin.h"
#include "remover/app.h"
#include "remover/table.h"
#include "tests/support/samples.h"

namespace {

std::string g_root;

NTSTATUS KeepInside(void*, const StandInFaultEvent& event) {
    constexpr std::u16string_view kHost = u"\\Device\\HostFileSystem";
    const std::u16string_view path = event.path;
    if (path.size() < kHost.size()) {
        return STATUS_SUCCESS;
    }
    for (size_t i = 0; i < kHost.size(); ++i) {
        const char16_t a = path[i] >= 'a' && path[i] <= 'z' ? char16_t(path[i] - 32) : path[i];
        const char16_t b = kHost[i] >= 'a' && kHost[i] <= 'z' ? char16_t(kHost[i] - 32) : kHost[i];
        if (a != b) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_ACCESS_DENIED;
}

void Write(const std::filesystem::path& path, const scx_test::Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Once: a machine folder of its own, without a keyboard or delays, the
// program's output out of the way.
void SetUpOnce() {
    char folder[] = "/tmp/scourex-fuzz-script-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        abort();
    }
    g_root = folder;
    setenv("SCOUREX_ROOT", folder, 1);
    std::ofstream(g_root + "/settings") << "delay-scale = 0\nkeyboard = hidden\n";
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    std::atexit([] { std::filesystem::remove_all(g_root); });
}

// Every input starts from the same machine: a few files and a service.
void LayOut(const uint8_t* data, size_t size) {
    StandInRestart();
    StandInSetFaultHook(KeepInside, nullptr);
    const std::filesystem::path drive = g_root + "/drive_c";
    std::filesystem::remove_all(drive);
    std::filesystem::remove_all(g_root + "/registry");
    const scx_test::Bytes host = scx_test::CleanProgram(1);
    Write(drive / "files/host.exe", host);
    Write(drive / "files/infected.exe", scx_test::SluginProgram(host));
    Write(drive / "files/letter.doc", scx_test::BeastDocument(scx_test::CleanDocument()));
    Write(drive / "WINDOWS/system32/netupd.dll", scx_test::DownadupDll(0));
    Write(drive / "fuzz.lst", scx_test::Bytes(data, data + size));
    std::string error;
    StandInRegistryImport(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\netupd]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\netupd\\Parameters]\n"
        "\"ServiceDll\"=expand:\"C:\\\\WINDOWS\\\\system32\\\\netupd.dll\"\n",
        &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_root.empty()) {
        SetUpOnce();
    }
    LayOut(data, size);
    std::u16string arguments[] = {u"C:\\fuzz.nt", u"-script", u"C:\\fuzz.lst"};
    std::vector<char16_t*> list;
    for (std::u16string& argument : arguments) {
        list.push_back(argument.data());
    }
    {
        TRemoverEx run;
        run.Run(GetDefaultRemover(), list.data(), static_cast<uint32_t>(list.size()));
    }
    StandInSetFaultHook(nullptr, nullptr);
    StandInRestart();
    return 0;
}
