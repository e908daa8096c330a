#include "tests/support/samples.h"

#include <algorithm>

namespace scx_test {
namespace {

// The families' patterns, written out here again so that the samples check
// the removers' own copies.
constexpr char kSluginEntry[] =
    "60E8000000005B81EB--------83EC748BEC8B83--------8945008B83--------03450089452C8B83";
constexpr char kSluginDll[] =
    "656C702E646C6C0077733268656C702E646C6C0025733A25733A257300000000504F53543A2573004745543A2573"
    "000025733A25733A25733A25733A61757468";
constexpr char kBeastBlock1[] =
    "0200692E65786500433A5C492E455845000000030009000000433A5C492E455845";
constexpr char kBeastBlock2[] =
    "000000000000A84D40001000000038484000D8294000DC284000042940002C294000124545787465726E616C457863"
    "657074696F6E90558BEC5389D389C2C1EA";
constexpr char kDownadupDriver[] =
    "8B44240483EC08568B700468283000108D4C240851FF15082000108D54240452FF150420001085F6740756FF1500"
    "2000105E83C408C20400CCCCCCCCCCCCCCCC";
constexpr char kDownadupDll[2][129] = {
    "DB2FFFFF8D4C0124A1000156C883E1FC81F1F8003314088B0D0652EFDEBEFD4C0FAFCEFF351A5B74FF250E5160A1"
    "134821C28ADFFEDD7F1B58D3E289D1160153",
    "B7FF6FFFC1E10403C88D0C89071401C1FF25000154D45903CF0D038BB75FFEFF35000061386A04C1E60321F16800"
    "10D3EA81E2FF06000BDFFFF6DBC2FF1B0157",
};
// \Device\IPFILTER as UTF-16.
constexpr char kSalityDriver[] = "5C004400650076006900630065005C0049005000460049004C00540045005200";
constexpr uint32_t kSalityDriverSize = 5941;
constexpr uint32_t kSalityDriverName = 2944;

constexpr uint32_t kSluginAppended = 94691;
constexpr uint32_t kPariteRecordSize = 76;
constexpr uint32_t kPariteBodyAt = 17;  // after the decrypting loop
constexpr uint32_t kPariteCodeSize = kPariteBodyAt + kPariteRecordSize + 16;
constexpr uint8_t kPariteKey = 0x5A;
constexpr uint32_t kProtectorStoredAt = 0x20;
constexpr uint32_t kSluginDllSize = 0x1B000;
constexpr uint32_t kSluginDllPattern = 86384;
constexpr uint32_t kOleSector = 512;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

// Deterministic filler: never all zeros, different for every seed.
Bytes Filler(uint32_t seed, size_t size) {
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 12345;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

void Place(Bytes& bytes, size_t at, const Bytes& data) {
    if (bytes.size() < at + data.size()) {
        bytes.resize(at + data.size());
    }
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
}

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The optional header's offset in a built image.
uint32_t OptionalHeader(const Bytes& pe) {
    return Get32(pe, 0x3C) + 24;
}

void PutTrailer(Bytes& sample, const Bytes& host, uint32_t savedCount, uint32_t savedOffset) {
    const size_t trailer = sample.size() - kSluginTrailerSize;
    Put32(sample, trailer + 0, Get32(host, OptionalHeader(host) + 28));
    Put32(sample, trailer + 4, Get32(host, OptionalHeader(host) + 16));
    Put32(sample, trailer + 20, savedCount);
    Put32(sample, trailer + 24, savedOffset);
}

// The host with Slugin's entry code over its entry; the replaced bytes are
// kept in `saved`.
Bytes MarkEntry(const Bytes& host, uint32_t savedCount, Bytes* saved) {
    const uint32_t entry = EntryFileOffset(host);
    Bytes marked = host;
    saved->assign(marked.begin() + entry,
                  marked.begin() + std::min<size_t>(marked.size(), entry + savedCount));
    saved->resize(savedCount);
    Place(marked, entry, SignatureBytes(kSluginEntry, 0x90));
    marked.resize(host.size());
    return marked;
}

// A PE whose 64 bytes at `at` are `pattern`: the pattern lies in its code.
Bytes WithPattern(PeImage image, uint64_t at, const char* pattern, uint32_t seed) {
    image.sections[0].bytes = Filler(seed, 0x800);
    Bytes pe = BuildPe(image);
    Place(pe, at, SignatureBytes(pattern, 0xCC));
    return pe;
}

}  // namespace

Bytes CleanProgram(uint32_t seed, uint32_t codeSize) {
    return BuildPe(Pe32Program(Filler(seed, codeSize)));
}

Bytes CleanDll(uint32_t seed, uint32_t codeSize) {
    return BuildPe(Pe32Dll(Filler(seed, codeSize)));
}

uint32_t EntryFileOffset(const Bytes& pe) {
    const uint32_t lfanew = Get32(pe, 0x3C);
    const uint32_t entry = Get32(pe, OptionalHeader(pe) + 16);
    const uint32_t count = Get16(pe, lfanew + 6);
    const uint32_t table = OptionalHeader(pe) + Get16(pe, lfanew + 20);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t section = table + i * 40;
        const uint32_t address = Get32(pe, section + 12);
        if (address <= entry && entry < address + Get32(pe, section + 8)) {
            return entry - address + Get32(pe, section + 20);
        }
    }
    return 0xFFFFFFFF;
}

Bytes RunningProgram(uint32_t seed) {
    PeImage image = Pe32Program(Filler(seed, 0x600));
    image.imports = {{"kernel32.dll", {"GetVersion", "GetTickCount", "ExitProcess"}}};
    PeLayout layout;
    Bytes pe = BuildPe(image, &layout);
    const uint32_t slots = static_cast<uint32_t>(image.imageBase) + layout.directories.at(12).rva;
    // CALL [GetVersion]; CALL [GetTickCount]; PUSH 0; CALL [ExitProcess].
    const auto call = [&](uint32_t slot) {
        Bytes instruction = {0xFF, 0x15};
        Put32(instruction, 2, slots + slot * 4);
        return instruction;
    };
    Bytes code = call(0);
    const Bytes rest[] = {call(1), {0x6A, 0x00}, call(2)};
    for (const Bytes& instruction : rest) {
        code.insert(code.end(), instruction.begin(), instruction.end());
    }
    Place(pe, layout.rawPointer[0], code);
    return pe;
}

Bytes PariteProgram(const Bytes& host, uint32_t block1, uint32_t block2) {
    const uint32_t lfanew = Get32(host, 0x3C);
    const uint32_t optional = OptionalHeader(host);
    const uint32_t count = Get16(host, lfanew + 6);
    const uint32_t imageBase = Get32(host, optional + 28);
    const uint32_t hostEntry = Get32(host, optional + 16);
    const uint32_t va = Get32(host, optional + 56);
    const uint32_t start = imageBase + va;
    const uint32_t rawSize = AlignUp(kPariteCodeSize, Get32(host, optional + 36));

    Bytes record(kPariteRecordSize, 0);
    Put32(record, 8, imageBase);
    Put32(record, 12, hostEntry);
    Put32(record, 16, static_cast<uint32_t>(host.size()));
    Put32(record, 20, static_cast<uint32_t>(host.size()) + rawSize);
    Put32(record, 44, block1);
    Put32(record, 56, block2);
    Place(record, 48, Bytes(host.begin() + block1, host.begin() + block1 + 8));
    Place(record, 60, Bytes(host.begin() + block2, host.begin() + block2 + 8));
    // The CALL's own five bytes are the record's first five.
    record[0] = 0xE8;
    Put32(record, 1, kPariteRecordSize - 5);

    // MOV ESI, body; MOV ECX, length; XOR BYTE [ESI], key; INC ESI; DEC ECX;
    // JNZ back to the XOR; the body.
    Bytes code = {0xBE, 0,    0,    0,          0,    0xB9, 0,    0,   0,
                  0,    0x80, 0x36, kPariteKey, 0x46, 0x49, 0x75, 0xF9};
    Put32(code, 1, start + kPariteBodyAt);
    Put32(code, 6, kPariteCodeSize - kPariteBodyAt);
    code.insert(code.end(), record.begin(), record.end());
    // PUSH EBP; MOV EBP, ESP; SUB ESP, 0x200; LEAVE; POP the CALL's return
    // address; JMP to the host.
    const Bytes tail = {0x55, 0x8B, 0xEC, 0x81, 0xEC, 0x00, 0x02, 0x00, 0x00, 0xC9, 0x58, 0xE9};
    code.insert(code.end(), tail.begin(), tail.end());
    code.resize(kPariteCodeSize);
    Put32(code, kPariteCodeSize - 4, imageBase + hostEntry - (start + kPariteCodeSize));
    for (size_t i = kPariteBodyAt; i < code.size(); ++i) {
        code[i] ^= kPariteKey;
    }
    code.resize(rawSize, 0);

    Bytes sample = host;
    for (const uint32_t block : {block1, block2}) {
        std::fill_n(sample.begin() + block, 8, 0xCC);
    }
    const uint32_t header = optional + Get16(host, lfanew + 20) + count * 40;
    Place(sample, header, {'.', 'p', 'a', 'r', 'i', 't', 'e'});
    Put32(sample, header + 8, kPariteCodeSize);
    Put32(sample, header + 12, va);
    Put32(sample, header + 16, rawSize);
    Put32(sample, header + 20, static_cast<uint32_t>(host.size()));
    Put32(sample, header + 36, 0xE0000020);
    Put16(sample, lfanew + 6, static_cast<uint16_t>(count + 1));
    Put32(sample, optional + 56, va + AlignUp(rawSize, Get32(host, optional + 32)));
    Put32(sample, optional + 16, va);
    sample.insert(sample.end(), code.begin(), code.end());
    return sample;
}

Bytes ProtectorProgram(const Bytes& host, uint8_t key) {
    Bytes code = {0x55, 0x8B, 0xEC, 0x83, 0xC4, 0xE0};
    const uint32_t values[] = {kProtectorStoredAt, static_cast<uint32_t>(host.size()), 0x12345678,
                               0x21, key};
    const uint8_t slots[] = {0xFC, 0xF8, 0xF4, 0xF0, 0xEC};
    for (size_t i = 0; i < 5; ++i) {
        code.insert(code.end(), {0xC7, 0x45, slots[i], 0, 0, 0, 0});
        Put32(code, code.size() - 4, values[i]);
    }
    code.insert(code.end(), {0x33, 0xC0, 0xC9, 0xC3});  // XOR EAX, EAX; LEAVE; RET
    code.resize(64, 0x90);
    Bytes stored(kProtectorStoredAt, 0xCC);
    for (const uint8_t byte : host) {
        stored.push_back(byte != 0 && byte != key ? byte ^ key : byte);
    }
    PeImage image = Pe32Program(code);
    image.sections.push_back({".idata", {}, PeContent::Imports});
    image.sections.push_back({".packed", stored});
    return BuildPe(image);
}

Bytes SluginProgram(const Bytes& host, uint32_t savedCount) {
    Bytes saved;
    Bytes sample = MarkEntry(host, savedCount, &saved);
    const size_t end = host.size();
    Bytes virus = Filler(17, kSluginAppended);
    virus[0] = 'M';
    virus[1] = 'Z';
    Place(sample, end, virus);
    const uint32_t savedOffset = static_cast<uint32_t>(end + 0x200);
    Place(sample, savedOffset, saved);
    PutTrailer(sample, host, savedCount, savedOffset);
    return sample;
}

Bytes SluginInfectedDll(const Bytes& host, uint32_t savedCount) {
    Bytes saved;
    Bytes sample = MarkEntry(host, savedCount, &saved);
    const size_t end = host.size();
    Place(sample, end, Filler(23, 0x3000));
    Place(sample, end, saved);
    PutTrailer(sample, host, savedCount, static_cast<uint32_t>(end));
    return sample;
}

Bytes SluginDroppedDll() {
    PeImage image = Pe32Dll(Filler(29, 0x18000));
    Bytes dll = BuildPe(image);
    dll.resize(kSluginDllSize);
    Place(dll, kSluginDllPattern, SignatureBytes(kSluginDll));
    return dll;
}

Bytes OleCompoundFile(const std::string& name, const Bytes& content) {
    const uint32_t sectors = static_cast<uint32_t>((content.size() + kOleSector - 1) / kOleSector);
    Bytes file(kOleSector * (3 + sectors));
    // Header: signature, version 3 with 512-byte sectors, one FAT sector (0),
    // the directory in sector 1, no mini FAT, no more DIFAT sectors.
    Place(file, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
    Put16(file, 24, 0x3E);
    Put16(file, 26, 3);
    Put16(file, 28, 0xFFFE);
    Put16(file, 30, 9);
    Put16(file, 32, 6);
    Put32(file, 44, 1);
    Put32(file, 48, 1);
    Put32(file, 56, 4096);
    Put32(file, 60, kEndOfChain);
    Put32(file, 68, kEndOfChain);
    for (uint32_t i = 0; i < 109; ++i) {
        Put32(file, 76 + i * 4, i == 0 ? 0 : kFreeSector);
    }
    // The FAT: itself, the directory, then the stream's chain.
    const size_t fat = kOleSector;
    for (uint32_t i = 0; i < kOleSector / 4; ++i) {
        uint32_t entry = kFreeSector;
        if (i == 0) {
            entry = kFatSector;
        } else if (i == 1) {
            entry = kEndOfChain;
        } else if (i < 2 + sectors) {
            entry = i + 1 < 2 + sectors ? i + 1 : kEndOfChain;
        }
        Put32(file, fat + i * 4, entry);
    }
    // The directory: the root, the stream, two unused entries.
    const size_t directory = 2 * kOleSector;
    const auto entry = [&](uint32_t index, const std::string& text, uint8_t type, uint32_t child,
                           uint32_t start, uint32_t size) {
        const size_t at = directory + index * 128;
        for (size_t i = 0; i < text.size() && i < 31; ++i) {
            Put16(file, at + i * 2, static_cast<uint8_t>(text[i]));
        }
        Put16(file, at + 64, static_cast<uint16_t>(text.empty() ? 0 : (text.size() + 1) * 2));
        file[at + 66] = type;
        file[at + 67] = 1;  // black
        Put32(file, at + 68, kNoStream);
        Put32(file, at + 72, kNoStream);
        Put32(file, at + 76, child);
        Put32(file, at + 116, start);
        Put32(file, at + 120, size);
    };
    entry(0, "Root Entry", 5, 1, kEndOfChain, 0);
    entry(1, name, 2, kNoStream, 2, static_cast<uint32_t>(content.size()));
    entry(2, "", 0, kNoStream, 0, 0);
    entry(3, "", 0, kNoStream, 0, 0);
    // The directory sector is sector 1, at file offset 1024: the stream's
    // sector 2 starts at 1536. The header takes the place of sector -1.
    Place(file, 3 * kOleSector, content);
    file.resize(kOleSector * (3 + sectors));
    return file;
}

Bytes CleanDocument() {
    const std::string text = "A clean document of the Scourex demo.\r";
    Bytes content(text.begin(), text.end());
    content.resize(0xC000);
    return OleCompoundFile("WordDocument", content);
}

Bytes BeastDocument(const Bytes& document, uint64_t block1At, uint64_t block2At) {
    Bytes sample = document;
    if (block1At != 0) {
        Bytes block = SignatureBytes(kBeastBlock1);
        block.resize(36, 0x45);
        Place(sample, block1At, block);
    }
    if (block2At != 0) {
        Bytes block = SignatureBytes(kBeastBlock2);
        const Bytes rest = Filler(31, 20496 - block.size());
        block.insert(block.end(), rest.begin(), rest.end());
        Place(sample, block2At, block);
    }
    return sample;
}

Bytes DownadupDriver(uint64_t at) {
    return WithPattern(Pe32Driver(), at, kDownadupDriver, 37);
}

Bytes DownadupDll(int kind, uint64_t at) {
    return WithPattern(Pe32Dll(), at, kDownadupDll[kind != 0 ? 1 : 0], 41 + kind);
}

Bytes SalityDriver() {
    Bytes pe = BuildPe(Pe32Driver(Filler(43, 0x200)));
    pe.resize(kSalityDriverSize, 0);
    Place(pe, kSalityDriverName, SignatureBytes(kSalityDriver));
    return pe;
}

}  // namespace scx_test
