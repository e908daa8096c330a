// run-pe: runs a PE file in a fresh emulated machine and prints its events.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "machine/emu.h"
#include "machine/lifecycle.h"
#include "machine/machine.h"
#include "machine/vfs.h"
#include "nt/posix/standin.h"
#include "streams/streams.h"

namespace {

constexpr char kUsage[] =
    "usage: run-pe [--x64] [--mode RUNMODE] [--budget TICKS] [--events COUNT] [--file-bytes]\n"
    "              [--past-out-of-frames] [--command-line TEXT]\n"
    "              [--file HOST=GUEST]... FILE\n"
    "\n"
    "Runs the PE file FILE in a fresh emulated machine, x86 or x64 by the file\n"
    "(--x64: a 32-bit program on the 64-bit machine), with run mode 0 (or\n"
    "RUNMODE) and the command line TEXT (by default the quoted path), answers\n"
    "every event with an action that changes nothing, and prints one line per\n"
    "event until the machine stops. Each --file places a copy of the host file\n"
    "HOST in the machine at the guest path GUEST (a drive letter, a colon, a\n"
    "backslash and the file's path: C:\\dir\\name.exe) before the sample starts;\n"
    "missing folders are made, and a path the machine already holds is an error.\n"
    "The lines:\n"
    "\n"
    "    CODE NAME KEY=VALUE...\n"
    "\n"
    "CODE is the event number in decimal, NAME its name, and every value is in\n"
    "hex with 0x. Host pointers are never printed, so two runs print the same\n"
    "lines. The keys by event:\n"
    "    52-54 api-refused, out-of-frames, waits-for-user: module= api= id= syscall=\n"
    "       (53 limit-reached when a call went past one of the machine's limits,\n"
    "       with limit=processes or limit=threads after them)\n"
    "    56-57 stop, transfer; 58 fault: address= cr2= status=\n"
    "    59 process-created: pid= tid= peb= teb= flags=\n"
    "    60 process-ended, 62 thread-ended: exit= reason= started= api-calls=\n"
    "       service-calls=\n"
    "    61 thread-created: pid= tid= teb=\n"
    "    63 entry, 64 call-returned: kind= and args=A,B,C (kind 1) or rax= target=\n"
    "    65 module-loaded, 66 module-unloaded: base= entry= size= path=\n"
    "    68 file-written: size= name= (--file-bytes: size= bytes= name=, the\n"
    "       file's content in hex; the name is the guest path, last on the line)\n"
    "    69 alert: behaviour= id=\n"
    "    48 stopped: ticks= threads= service-calls=\n"
    "With --past-out-of-frames an event 53 is answered like the others and the\n"
    "run goes on (a guest call that ran out has failed and the guest sees it).\n"
    "TICKS is a whole number from 0 to 0xFFFFFFFF, written in decimal, in hex\n"
    "with 0x or with an exponent (1e9).\n"
    "Exit status 0 when the machine stopped with event 48; 1 with the reason on\n"
    "stderr when it did not (an API without emulation, a budget or event limit\n"
    "spent) or when the machine folder (SCOUREX_ROOT) cannot be used, as for\n"
    "ScourexNative64; 2 for a usage error.\n";

const char* LimitName(uint8_t limit) {
    return limit == kEmuLimitProcesses ? "processes" : "threads";
}

const char* Name(const EmuEvent& e) {
    const uint8_t code = e.code;
    if (code == kEmuEventOutOfFrames && e.payload.api.limit != kEmuLimitNone)
        return "limit-reached";
    switch (code) {
        case kEmuEventStop:
            return "stopped";
        case kEmuEventBudget:
            return "budget";
        case kEmuEventApiRefused:
            return "api-refused";
        case kEmuEventOutOfFrames:
            return "out-of-frames";
        case kEmuEventWaitsForUser:
            return "waits-for-user";
        case kEmuEventProcessorStop:
            return "stop";
        case kEmuEventTransfer:
            return "transfer";
        case kEmuEventFault:
            return "fault";
        case kEmuEventProcessCreated:
            return "process-created";
        case kEmuEventProcessEnded:
            return "process-ended";
        case kEmuEventThreadCreated:
            return "thread-created";
        case kEmuEventThreadEnded:
            return "thread-ended";
        case kEmuEventEntry:
            return "entry";
        case kEmuEventCallReturned:
            return "call-returned";
        case kEmuEventModuleLoaded:
            return "module-loaded";
        case kEmuEventModuleUnloaded:
            return "module-unloaded";
        case kEmuEventProcLookup:
            return "proc-lookup";
        case kEmuEventFileWritten:
            return "file-written";
        case kEmuEventAlert:
            return "alert";
        case kEmuEventTraceFull:
            return "trace-full";
        default:
            return "event";
    }
}

// The content of a written file as hex digits, read through its stream up
// to the file's size: the store may hold more, and its last read falls short.
void PrintBytes(ZamtorBasSeekableStream* content, uint64_t size) {
    std::printf(" bytes=");
    if (!content)
        return;
    uint8_t chunk[4096];
    for (uint64_t at = 0; at < size;) {
        const uint64_t left = size - at;
        const auto wanted = static_cast<uint32_t>(left < sizeof chunk ? left : sizeof chunk);
        uint32_t count = 0;
        content->ReadAt(static_cast<int64_t>(at), chunk, wanted, &count);
        if (count == 0 || count > wanted)
            return;
        for (uint32_t i = 0; i < count; ++i)
            std::printf("%02x", chunk[i]);
        at += count;
    }
}

void Print(const EmuEvent& e, bool fileBytes) {
    std::printf("%u %s", e.code, Name(e));
    const auto& p = e.payload;
    switch (e.code) {
        case kEmuEventStop:
            std::printf(" ticks=0x%" PRIx64 " threads=0x%x service-calls=0x%x", p.stop.totalTicks,
                        p.stop.liveThreads, p.stop.serviceCalls);
            break;
        case kEmuEventApiRefused:
        case kEmuEventOutOfFrames:
        case kEmuEventWaitsForUser:
            std::printf(" module=%s api=%s id=0x%x syscall=0x%x", p.api.module ? p.api.module : "-",
                        p.api.api ? p.api.api : "-", p.api.apiId, p.api.systemCall);
            if (e.code == kEmuEventOutOfFrames && p.api.limit != kEmuLimitNone)
                std::printf(" limit=%s", LimitName(p.api.limit));
            break;
        case kEmuEventFault:
            std::printf(" address=0x%" PRIx64 " cr2=0x%" PRIx64 " status=0x%x", p.fault.address,
                        p.fault.cr2, p.fault.status);
            break;
        case kEmuEventProcessCreated:
            std::printf(" pid=0x%x tid=0x%x peb=0x%" PRIx64 " teb=0x%" PRIx64 " flags=0x%x",
                        p.processCreated.processId, p.processCreated.threadId, p.processCreated.peb,
                        p.processCreated.teb, p.processCreated.flags);
            break;
        case kEmuEventProcessEnded:
        case kEmuEventThreadEnded:
            std::printf(" exit=0x%x reason=0x%x started=0x%x api-calls=0x%x service-calls=0x%x",
                        p.ended.exitCode, p.ended.endReason, p.ended.started, p.ended.apiCalls,
                        p.ended.serviceCalls);
            break;
        case kEmuEventThreadCreated:
            std::printf(" pid=0x%x tid=0x%x teb=0x%" PRIx64, p.threadCreated.processId,
                        p.threadCreated.threadId, p.threadCreated.teb);
            break;
        case kEmuEventEntry:
        case kEmuEventCallReturned:
            std::printf(" kind=0x%x", p.entry.subKind);
            if (e.code == kEmuEventEntry && p.entry.subKind == 1)
                std::printf(" args=0x%" PRIx64 ",0x%" PRIx64 ",0x%" PRIx64, p.entry.apcArguments[0],
                            p.entry.apcArguments[1], p.entry.apcArguments[2]);
            else if (e.code == kEmuEventCallReturned || p.entry.subKind != 2)
                std::printf(" rax=0x%" PRIx64 " target=0x%" PRIx64, p.entry.call.rax,
                            p.entry.call.target);
            break;
        case kEmuEventModuleLoaded:
        case kEmuEventModuleUnloaded:
            std::printf(" base=0x%" PRIx64 " entry=0x%" PRIx64 " size=0x%x path=%s",
                        p.module.imageBase, p.module.entryPoint, p.module.imageSize,
                        p.module.path ? p.module.path : "-");
            break;
        case kEmuEventFileWritten:
            std::printf(" size=0x%" PRIx64, p.file.size);
            if (fileBytes)
                PrintBytes(p.file.content, p.file.size);
            std::printf(" name=%.*s", static_cast<int>(p.file.nameLength),
                        p.file.name ? p.file.name : "");
            break;
        case kEmuEventAlert:
            std::printf(" behaviour=0x%" PRIx64 " id=0x%x", p.alert.behaviour, p.alert.apiId);
            break;
        default:
            break;
    }
    std::printf("\n");
}

int Fail(const char* reason) {
    std::fprintf(stderr, "run-pe: %s\n", reason);
    return 1;
}

int Usage(const char* reason) {
    if (reason)
        std::fprintf(stderr, "run-pe: %s\n", reason);
    std::fputs(kUsage, stderr);
    return 2;
}

struct PlacedFile {
    std::string host;
    std::string guest;
    std::vector<uint8_t> bytes;
};

bool IsDrivePrefix(const char* text) {
    const char letter = static_cast<char>(text[0] | 0x20);
    return letter >= 'a' && letter <= 'z' && text[1] == ':' && text[2] == '\\';
}

// Every component of the path after its drive is a plain file name.
bool IsPlainGuestPath(const std::string& guest) {
    if (guest.size() < 4 || guest.size() >= kVfsPathCapacity || !IsDrivePrefix(guest.c_str()))
        return false;
    size_t start = 3;
    while (start <= guest.size()) {
        size_t end = guest.find('\\', start);
        if (end == std::string::npos)
            end = guest.size();
        const std::string name = guest.substr(start, end - start);
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of("<>:\"/|?*") != std::string::npos)
            return false;
        for (char c : name) {
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
        }
        start = end + 1;
    }
    return true;
}

// HOST=GUEST split at the first '=' that a drive prefix follows, so either
// side may hold '=' of its own.
bool ParsePlacement(const char* argument, PlacedFile* placed) {
    for (const char* at = std::strchr(argument, '='); at; at = std::strchr(at + 1, '=')) {
        if (at != argument && IsDrivePrefix(at + 1)) {
            placed->host.assign(argument, at);
            placed->guest = at + 1;
            return IsPlainGuestPath(placed->guest);
        }
    }
    return false;
}

// A tick count as a user writes it: 1000000000, 0x3B9ACA00 or 1e9, whole
// and within 32 bits; false for anything else.
bool ParseTicks(const char* text, uint32_t* ticks) {
    if (!*text || *text == '-' || *text == '+' || *text == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long whole = std::strtoull(text, &end, 0);
    if (!*end && errno == 0 && whole <= 0xFFFFFFFF) {
        *ticks = static_cast<uint32_t>(whole);
        return true;
    }
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return false;
    const double value = std::strtod(text, &end);
    if (*end || !(value >= 0 && value <= 4294967295.0) || value != std::floor(value))
        return false;
    *ticks = static_cast<uint32_t>(value);
    return true;
}

bool ReadHostFile(const char* path, std::vector<uint8_t>* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        return false;
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return file.good() || file.eof();
}

}  // namespace

int main(int argc, char** argv) {
    bool x64 = false;
    bool fileBytes = false;
    bool pastOutOfFrames = false;
    uint32_t budget = 0xFFFFFFFF;
    uint32_t mode = 0;
    uint64_t eventLimit = 100000;
    const char* path = nullptr;
    const char* commandLine = nullptr;
    std::vector<PlacedFile> placed;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--x64")) {
            x64 = true;
        } else if (!std::strcmp(argv[i], "--file-bytes")) {
            fileBytes = true;
        } else if (!std::strcmp(argv[i], "--past-out-of-frames")) {
            pastOutOfFrames = true;
        } else if (!std::strcmp(argv[i], "--mode") && i + 1 < argc) {
            mode = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (!std::strcmp(argv[i], "--budget") && i + 1 < argc) {
            if (!ParseTicks(argv[++i], &budget)) {
                const std::string reason = std::string("--budget ") + argv[i] +
                                           ": expected a whole number of ticks up to 0xFFFFFFFF";
                return Usage(reason.c_str());
            }
        } else if (!std::strcmp(argv[i], "--events") && i + 1 < argc) {
            eventLimit = std::strtoull(argv[++i], nullptr, 0);
        } else if (!std::strcmp(argv[i], "--command-line") && i + 1 < argc) {
            commandLine = argv[++i];
        } else if (!std::strcmp(argv[i], "--file") && i + 1 < argc) {
            PlacedFile file;
            if (!ParsePlacement(argv[++i], &file)) {
                const std::string reason = std::string("--file ") + argv[i] +
                                           ": expected HOST=GUEST with GUEST a path such as "
                                           "C:\\dir\\name.exe";
                return Usage(reason.c_str());
            }
            placed.push_back(std::move(file));
        } else if (argv[i][0] != '-' && !path) {
            path = argv[i];
        } else {
            return Usage(nullptr);
        }
    }
    if (!path)
        return Usage(nullptr);
    // The machine keeps its grown files in the stand-in's machine folder. It
    // is set up again, and checked again, when the machine first needs it.
    const std::string refusal = StandInMachineFolderRefusal();
    StandInRestart();
    if (!refusal.empty()) {
        std::fprintf(stderr, "run-pe: the machine folder cannot be used: %s\n", refusal.c_str());
        return 1;
    }
    // Read before the machine exists: from creation on, the machine alone
    // touches host files. The placed copies outlive the machine, which
    // reads them in place.
    for (PlacedFile& file : placed) {
        if (!ReadHostFile(file.host.c_str(), &file.bytes)) {
            std::fprintf(stderr, "run-pe: cannot read %s\n", file.host.c_str());
            return 1;
        }
    }
    std::vector<uint8_t> bytes;
    if (!ReadHostFile(path, &bytes))
        return Fail("cannot read the file");
    if (bytes.empty())
        return Fail("the file is empty or missing");

    static RunConfig config;
    if (!EmuInitRunConfig(&config, nullptr))
        return Fail("no memory for the configuration");
    config.sample.memory = bytes.data();
    config.sample.memoryLength = static_cast<uint32_t>(bytes.size());
    if (x64)
        config.machineFlags |= kMachine64Bit;
    config.start.commandLine = commandLine;
    // The machine is made (its bitness taken from the sample, its files
    // seeded) and started only after the files are placed, so the sample's
    // start already finds them.
    config.machineFlags |= kMachineCreateOnly;
    if (EmuOpenSampleStream(&config.sample) != STATUS_SUCCESS)
        return Fail("no memory for the sample's stream");
    EmuMachine* machine = nullptr;
    int32_t created = EmuCreateMachine(&machine, &config);
    if (created != 0 || !machine) {
        std::fprintf(stderr, "run-pe: the machine was not created: 0x%08x\n",
                     static_cast<uint32_t>(created));
        return 1;
    }
    static const uint8_t kNoBytes = 0;
    for (const PlacedFile& file : placed) {
        const uint8_t* data = file.bytes.empty() ? &kNoBytes : file.bytes.data();
        const NTSTATUS status = EmuVfsAddMemoryFile(machine, file.guest.c_str(), nullptr, data,
                                                    file.bytes.size(), 0, 0);
        if (status != STATUS_SUCCESS) {
            std::fprintf(stderr,
                         "run-pe: %s was not placed (it exists, or its drive does not): "
                         "0x%08x\n",
                         file.guest.c_str(), static_cast<uint32_t>(status));
            EmuDestroyMachine(machine);
            return 1;
        }
    }
    created = EmuCreateMachine(&machine, &config);
    if (created != 0) {
        std::fprintf(stderr, "run-pe: the sample was not started: 0x%08x\n",
                     static_cast<uint32_t>(created));
        EmuDestroyMachine(machine);
        return 1;
    }
    int status = 1;
    std::string reason = "the event limit was reached";
    for (uint64_t events = 0; events < eventLimit; ++events) {
        EmuEvent event;
        EmuRunUntilEvent(machine, &event, mode, budget);
        Print(event, fileBytes);
        if (event.code == kEmuEventStop) {
            status = 0;
            break;
        }
        if (event.code == kEmuEventBudget) {
            reason = "the tick budget was spent";
            break;
        }
        const bool goOn = pastOutOfFrames && event.code == kEmuEventOutOfFrames;
        if (!goOn && event.code >= kEmuEventApiRefused && event.code <= kEmuEventWaitsForUser) {
            if (event.code == kEmuEventApiRefused)
                reason = "an API without emulation was called";
            else if (event.code == kEmuEventWaitsForUser)
                reason = "the guest waits for a user";
            else if (event.payload.api.limit == kEmuLimitProcesses)
                reason = "the machine's limit of " + std::to_string(config.processLimit) +
                         " live processes was reached";
            else if (event.payload.api.limit == kEmuLimitThreads)
                reason = "the machine's limit of " + std::to_string(config.threadLimit) +
                         " threads was reached";
            else
                reason = "guest memory ran out";
            break;
        }
        EmuAnswerEvent(machine, 0);
    }
    std::fflush(stdout);
    EmuDestroyMachine(machine);
    // The stand-in holds what the machine's grown file stores set up in it.
    StandInRestart();
    return status == 0 ? 0 : Fail(reason.c_str());
}
