// The process parameters block and the environment block.
#include <cstring>
#include <string>
#include <vector>

#include "machine/structures.h"
#include "machine/structures/guest_write.h"
#include "machine/structures/layouts.h"
#include "machine/text.h"
#include "native/format.h"

namespace {

constexpr char kDllPath[] = "C:\\WINDOWS\\system32;C:\\WINDOWS\\system;C:\\WINDOWS;.";
constexpr char kDesktop[] = "WinSta0\\Default";
// Every string a creator's block may hold at most, terminator included, and
// how far a string is scanned for its end before the block is taken as ended.
constexpr uint32_t kScanLimit = 0x8000;
constexpr size_t kComputerNameLimit = 15;

uint64_t PageUp(uint64_t value) {
    return (value + kVmPageMask) & ~kVmPageMask;
}

size_t TextLength(const char* text) {
    size_t length = std::strlen(text);
    return length < kProcessParamTextLimit ? length : kProcessParamTextLimit;
}

template <typename Parameters>
NTSTATUS WriteParameters(EmuProcess* process, const char* texts[7], uint32_t fixed) {
    constexpr bool kWide = sizeof(Parameters) > sizeof(GuestProcessParameters32);
    size_t textBytes = 0;
    for (int i = 0; i < 7; ++i)
        textBytes += 2 * TextLength(texts[i]) + 2;
    size_t commandLine8 = TextLength(texts[3]) + 1;
    uint64_t used = fixed + textBytes + commandLine8;
    // Long texts get whole pages beyond the usual 4096 bytes.
    uint64_t blockSize = PageUp(used < kVmPageSize ? kVmPageSize : used);
    std::vector<uint8_t> block(blockSize, 0);
    uint64_t base = 0;
    if (NTSTATUS status = EmuVmAllocate(process, &base, blockSize, blockSize, MEM_PRIVATE, PAGE_READWRITE))
        return status;

    Parameters header{};
    header.maximumLength = static_cast<uint32_t>(blockSize);
    header.length = static_cast<uint32_t>(used);
    header.flags = 1;  // normalized
    if (process->imageSubsystem == 3) {
        header.consoleHandle = kWide ? 0x1E40004 : 0x380002;
        header.standardInput = 3;
        header.standardOutput = 7;
        header.standardError = 11;
    }
    header.environment = static_cast<decltype(header.environment)>(process->environment);
    std::memcpy(block.data(), &header, sizeof header);

    decltype(header.dllPath)* fields[7] = {&header.currentDirectory, &header.dllPath, &header.imagePathName,
                                           &header.commandLine,      &header.windowTitle, &header.desktopInfo,
                                           &header.shellInfo};
    uint64_t textOffset = fixed;
    for (int i = 0; i < 7; ++i) {
        uint8_t* cursor = block.data() + (reinterpret_cast<uint8_t*>(fields[i]) - reinterpret_cast<uint8_t*>(&header));
        auto* text = reinterpret_cast<char16_t*>(block.data() + textOffset);
        if (i == 3)
            process->commandLineW = base + textOffset;
        textOffset += EmuAppendProcessParamString(&cursor, text, base + textOffset, kWide, texts[i]);
    }
    // The ANSI command line as code page 1252 gives the kept text.
    const auto* line = reinterpret_cast<const uint8_t*>(texts[3]);
    uint8_t* ansi = block.data() + textOffset;
    for (size_t at = 0; at < commandLine8 - 1;) {
        uint16_t unit;
        at += EmuUtf8Next(line + at, commandLine8 - 1 - at, &unit);
        if (!EmuWideToAnsi(unit, true, ansi++))
            ansi[-1] = '?';
    }
    process->commandLineA = base + textOffset;
    process->processParameters = base;
    process->processParametersSize = blockSize;
    return StructWrite(process, base, block.data(), blockSize);
}

void AppendString(std::vector<char16_t>* block, const char* text) {
    for (; *text; ++text)
        block->push_back(static_cast<unsigned char>(*text));
    block->push_back(0);
}

std::vector<char16_t> DefaultEnvironment(const char* computerName) {
    static const char* const kStrings[] = {
        "ALLUSERSPROFILE=C:\\Documents and Settings\\All Users",
        "APPDATA=C:\\Documents and Settings\\Administrator\\Application Data",
        "CLIENTNAME=Console",
        "CommonProgramFiles=C:\\Program Files\\Common Files",
        "COMPUTERNAME=%s",
        "ComSpec=C:\\WINDOWS\\system32\\cmd.exe",
        "FP_NO_HOST_CHECK=NO",
        "HOMEDRIVE=C:",
        "HOMEPATH=\\Documents and Settings\\Administrator",
        "LOGONSERVER=\\\\%s",
        "NUMBER_OF_PROCESSORS=2",
        "OS=Windows_NT",
        "Path=C:\\WINDOWS\\system32;C:\\WINDOWS;C:\\WINDOWS\\System32\\Wbem",
        "PATHEXT=.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH",
        "PROCESSOR_ARCHITECTURE=x86",
        "PROCESSOR_IDENTIFIER=x86 Family 15 Model 4 Stepping 3, AuthenticAMD",
        "PROCESSOR_LEVEL=15",
        "PROCESSOR_REVISION=0403",
        "ProgramFiles=C:\\Program Files",
        "SESSIONNAME=Console",
        "SystemDrive=C:",
        "SystemRoot=C:\\WINDOWS",
        "TEMP=C:\\WINDOWS\\Temp",
        "TMP=C:\\WINDOWS\\Temp",
        "USERDOMAIN=%s",
        "USERNAME=Administrator",
        "USERPROFILE=C:\\Documents and Settings\\Administrator",
        "windir=C:\\WINDOWS",
    };
    std::vector<char16_t> block;
    for (const char* text : kStrings) {
        const char* percent = std::strstr(text, "%s");
        if (!percent) {
            AppendString(&block, text);
            continue;
        }
        std::string joined(text, percent);
        // The name GetComputerName answers: at most 15 characters.
        joined.append(computerName, strnlen(computerName, kComputerNameLimit));
        AppendString(&block, joined.c_str());
    }
    block.push_back(0);
    return block;
}

// Copies the creator's strings up to the limits, each terminated, and closes
// the block with its empty string whatever the creator's block held.
NTSTATUS CopyEnvironment(CpuContext* creator, uint64_t address, uint64_t size, bool unicode,
                         std::vector<char16_t>* block) {
    GuestStringMode mode = unicode ? kGuestString16 : kGuestString8To16;
    uint64_t unitSize = unicode ? 2 : 1;
    uint64_t sizeUnits = size ? size / unitSize : ~0ull;
    uint64_t offset = 0;
    std::vector<char16_t> text(kEnvironmentCharacterLimit + 1);
    for (uint32_t strings = 0; strings < kEnvironmentStringLimit && offset < sizeUnits; ++strings) {
        uint64_t at = address + offset * unitSize;
        uint32_t length;
        if (EmuGuestStringLength(creator, mode, at, kScanLimit, &length))
            return STATUS_INSUFFICIENT_RESOURCES;
        if (length == 0 || length == kScanLimit)
            break;
        if (length > sizeUnits - offset)
            length = static_cast<uint32_t>(sizeUnits - offset);
        uint32_t kept = length < kEnvironmentCharacterLimit ? length : kEnvironmentCharacterLimit;
        uint32_t stored;
        if (EmuReadGuestString(creator, mode, at, (kept + 1) * 2, text.data(), &stored))
            return STATUS_INSUFFICIENT_RESOURCES;
        block->insert(block->end(), text.begin(), text.begin() + kept);
        block->push_back(0);
        offset += uint64_t{length} + 1;
    }
    block->push_back(0);
    return STATUS_SUCCESS;
}

}  // namespace

uint16_t EmuAppendProcessParamString(uint8_t** cursor, char16_t* text, uint64_t guestAddress,
                                     bool wide, const char* text8) {
    const size_t bytes = TextLength(text8);
    const auto* kept = reinterpret_cast<const uint8_t*>(text8);
    const auto n = static_cast<size_t>(EmuUtf8Units(kept, bytes));
    auto length = static_cast<uint16_t>(2 * n);
    auto maximumLength = static_cast<uint16_t>(2 * n + 2);
    // The block has no alignment guarantee: every field goes in byte-wise.
    std::memcpy(*cursor, &length, 2);
    std::memcpy(*cursor + 2, &maximumLength, 2);
    if (wide) {
        std::memset(*cursor + 4, 0, 4);
        std::memcpy(*cursor + 8, &guestAddress, 8);
        *cursor += sizeof(GuestUnicodeString64);
    } else {
        auto buffer = static_cast<uint32_t>(guestAddress);
        std::memcpy(*cursor + 4, &buffer, 4);
        *cursor += sizeof(GuestUnicodeString32);
    }
    for (size_t i = 0, at = 0; i < n; ++i) {
        uint16_t unit;
        at += EmuUtf8Next(kept + at, bytes - at, &unit);
        std::memcpy(text + i, &unit, 2);
    }
    char16_t terminator = 0;
    std::memcpy(text + n, &terminator, 2);
    return maximumLength;
}

NTSTATUS EmuWriteProcessParameters(EmuProcess* process, const char* imagePath, const char* commandLine) {
    char quoted[kVfsPathCapacity + 8];
    if (!commandLine) {
        CrtFormatNarrow(quoted, sizeof quoted, "\"%.256s\" ", imagePath);
        commandLine = quoted;
    }
    const char* currentDirectory = process->currentDirectory[0] ? process->currentDirectory : "C:\\";
    const char* texts[7] = {currentDirectory, kDllPath, imagePath, commandLine, imagePath, kDesktop, ""};
    CrtFormatNarrow(process->consoleTitle, sizeof process->consoleTitle, "%s", imagePath);
    if (StructWide(process))
        return WriteParameters<GuestProcessParameters64>(process, texts, kProcessParametersFixed64);
    return WriteParameters<GuestProcessParameters32>(process, texts, kProcessParametersFixed32);
}

NTSTATUS EmuBuildEnvironmentBlock(EmuProcess* process, CpuContext* creator, uint64_t address,
                                  uint64_t size, bool unicode) {
    process->environmentSize = 0;
    std::vector<char16_t> block;
    NTSTATUS failure = STATUS_ACCESS_DENIED;
    if (creator && address) {
        if (NTSTATUS status = CopyEnvironment(creator, address, size, unicode, &block))
            return status;
        failure = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        block = DefaultEnvironment(process->header.machine ? process->header.machine->settings.computerName
                                                           : "KORVA");
    }
    uint64_t bytes = block.size() * 2;
    uint64_t base = 0;
    uint64_t region = PageUp(bytes);
    if (NTSTATUS status = EmuVmAllocate(process, &base, region, region, MEM_PRIVATE, PAGE_READWRITE))
        return status;
    process->environment = base;
    if (StructWrite(process, base, block.data(), bytes))
        return failure;
    process->environmentSize = bytes;
    return STATUS_SUCCESS;
}
