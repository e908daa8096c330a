// PE headers: the quick check of an image file, the headers of a mapped
// image read from guest memory, relocation of a view mapped away from its
// preferred base, and the kernel-mode start context of a driver process.
#include <cstring>

#include "machine/loader/internal.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kNtHeadersSize32 = 248;
constexpr uint32_t kNtHeadersSize64 = 264;
constexpr uint32_t kRelocationBlockLimit = 2057;
constexpr uint32_t kRelocationAbsolute = 0;
constexpr uint32_t kRelocationHighLow = 3;
constexpr uint32_t kRelocationDir64 = 10;
constexpr uint32_t kMsrSysenterCs = 0x174;

template <typename T>
T Load(const uint8_t* bytes, uint32_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

bool PeSignature(const uint8_t* nt) {
    return nt[0] == 'P' && nt[1] == 'E' && nt[2] == 0 && nt[3] == 0;
}

}  // namespace

bool LdrKnownMachine(uint16_t machine, uint16_t magic) {
    return (machine == 0x14C && magic == 0x10B) || (machine == 0x8664 && magic == 0x20B);
}

NTSTATUS EmuImageQuickCheck(ZamtorBasSeekableStream* stream, uint8_t* headers) {
    uint8_t dos[64];
    uint32_t count = 0;
    // A read cut short by the file's end still counts its bytes.
    stream->ReadAt(0, dos, sizeof dos, &count);
    if (count < sizeof dos || dos[0] != 'M' || dos[1] != 'Z')
        return STATUS_INVALID_IMAGE_NOT_MZ;
    count = 0;
    stream->ReadAt(Load<uint32_t>(dos, 0x3C), headers, kNtHeadersSize64, &count);
    if (count < 24 || count > kNtHeadersSize64 || !PeSignature(headers))
        return STATUS_INVALID_IMAGE_FORMAT;
    std::memset(headers + count, 0, kNtHeadersSize64 - count);
    if (!LdrKnownMachine(Load<uint16_t>(headers, 4), Load<uint16_t>(headers, 24)))
        return STATUS_INVALID_IMAGE_FORMAT;
    return STATUS_SUCCESS;
}

NTSTATUS LdrReadHeaders(CpuContext* context, uint64_t base, bool wide, LdrHeaders* out) {
    uint8_t dos[64];
    uint8_t nt[kNtHeadersSize64] = {};
    if (context->read(context, base, sizeof dos, dos))
        return STATUS_ACCESS_VIOLATION;
    if (dos[0] != 'M' || dos[1] != 'Z')
        return STATUS_INVALID_IMAGE_FORMAT;
    const uint64_t at = base + Load<uint32_t>(dos, 0x3C);
    if (context->read(context, at, wide ? kNtHeadersSize64 : kNtHeadersSize32, nt))
        return STATUS_ACCESS_VIOLATION;
    if (!PeSignature(nt))
        return STATUS_INVALID_IMAGE_FORMAT;
    *out = LdrHeaders{};
    out->machine = Load<uint16_t>(nt, 4);
    const uint16_t sections = Load<uint16_t>(nt, 6);
    const uint16_t optionalSize = Load<uint16_t>(nt, 20);
    out->characteristics = Load<uint16_t>(nt, 22);
    out->magic = Load<uint16_t>(nt, 24);
    out->entryRva = Load<uint32_t>(nt, 24 + 16);
    out->sizeOfImage = Load<uint32_t>(nt, 24 + 56);
    out->sizeOfHeaders = Load<uint32_t>(nt, 24 + 60);
    // The layout follows the process's bitness, as the headers were read.
    uint32_t directories;
    if (wide) {
        out->imageBase = Load<uint64_t>(nt, 24 + 24);
        out->heapReserve = Load<uint64_t>(nt, 24 + 88);
        out->heapCommit = Load<uint64_t>(nt, 24 + 96);
        out->directoryCount = Load<uint32_t>(nt, 24 + 108);
        directories = 24 + 112;
    } else {
        out->imageBase = Load<uint32_t>(nt, 24 + 28);
        out->heapReserve = Load<uint32_t>(nt, 24 + 80);
        out->heapCommit = Load<uint32_t>(nt, 24 + 84);
        out->directoryCount = Load<uint32_t>(nt, 24 + 92);
        directories = 24 + 96;
    }
    if (out->directoryCount > kImageDirectoryCount)
        out->directoryCount = kImageDirectoryCount;
    std::memcpy(out->directories, nt + directories, sizeof out->directories);
    if (sections) {
        uint32_t rva;
        if (context->read(context, at + 24 + optionalSize + 12, sizeof rva, &rva))
            return STATUS_ACCESS_VIOLATION;
        out->firstSectionRva = rva;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EmuLdrRelocateBlock(CpuContext* context, uint64_t block, uint64_t imageBase,
                             uint64_t delta, uint64_t* next) {
    uint32_t header[2];
    if (context->read(context, block, sizeof header, header))
        return STATUS_ACCESS_VIOLATION;
    const uint32_t pageRva = header[0];
    const uint32_t size = header[1];
    if (size < 8 || size > kRelocationBlockLimit)
        return STATUS_UNSUCCESSFUL;
    *next = block + size;
    uint16_t entries[(kRelocationBlockLimit - 8) / 2];
    const uint32_t count = (size - 8) / 2;
    if (count && context->read(context, block + 8, count * 2, entries))
        return STATUS_ACCESS_VIOLATION;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t type = entries[i] >> 12;
        const uint64_t target = imageBase + pageRva + (entries[i] & 0xFFF);
        if (type == kRelocationAbsolute)
            continue;
        uint32_t width;
        if (type == kRelocationHighLow)
            width = 4;
        else if (type == kRelocationDir64)
            width = 8;
        else
            return STATUS_UNSUCCESSFUL;
        uint64_t value = 0;
        if (context->read(context, target, width, &value))
            continue;
        value += delta;
        uint32_t moved;
        context->systemAccess(context, 2, target, width, &value, &moved);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EmuLdrRelocateImage(CpuContext* context, uint64_t imageBase) {
    const bool wide = LdrWide(LdrProcess(context));
    LdrHeaders headers;
    const NTSTATUS read = LdrReadHeaders(context, imageBase, wide, &headers);
    if (read == STATUS_ACCESS_VIOLATION)
        return read;
    if (read || !LdrKnownMachine(headers.machine, headers.magic))
        return STATUS_UNSUCCESSFUL;
    if (imageBase == headers.imageBase)
        return STATUS_SUCCESS;
    const ImageDirectory* relocations = LdrDirectory(headers, kLdrDirectoryRelocation);
    if (!relocations || !relocations->virtualAddress || !relocations->size) {
        if (headers.machine == 0x14C && (headers.characteristics & kImageFileRelocsStripped))
            return STATUS_UNSUCCESSFUL;
        return STATUS_SUCCESS;
    }
    // Blocks stay inside the image, whatever the directory claims.
    const uint64_t start = relocations->virtualAddress;
    uint64_t end = start + relocations->size;
    if (end > headers.sizeOfImage)
        end = headers.sizeOfImage;
    const uint64_t delta = imageBase - headers.imageBase;
    for (uint64_t block = imageBase + start; block + 8 <= imageBase + end;) {
        uint64_t next = 0;
        if (NTSTATUS status = EmuLdrRelocateBlock(context, block, imageBase, delta, &next))
            return status;
        block = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EmuPrepareDriverContext(EmuProcess* process) {
    CpuContext* c = &process->templateContext;
    EmuModuleTable* table = process->modules;
    const uint64_t entry = table ? table->slots[0].entryPoint : 0;
    c->segments[kCpuSegCs].selector = 8;
    c->segments[kCpuSegCs].access = 0xFA;
    for (uint8_t s : {kCpuSegCs, kCpuSegEs, kCpuSegSs, kCpuSegDs})
        c->segments[s].limit = 0xFFFFFFFF;
    for (uint8_t s : {kCpuSegEs, kCpuSegSs, kCpuSegDs})
        c->segments[s].flags = 0xCF;
    if (LdrWide(process)) {
        for (uint8_t s : {kCpuSegEs, kCpuSegSs, kCpuSegDs, kCpuSegFs})
            c->segments[s].access = 0xF3;
        c->segments[kCpuSegCs].base = 0;
        c->segments[kCpuSegCs].flags = 0xCF;
        c->segments[kCpuSegFs].limit = 0xFFF;
        c->segments[kCpuSegGs].limit = 0;
        c->segments[kCpuSegGs].access = 0;
        c->gpr[kCpuRcx] = entry;
        c->gpr[kCpuRdx] = 0;
        c->gpr[8] = 0;  // R8
        return STATUS_SUCCESS;
    }
    c->segments[kCpuSegCs].base = 0;
    CpuSegment& fs = c->segments[kCpuSegFs];
    fs.base = process->peb;
    fs.limit = 0xFFF;
    fs.selector = 0x30;
    fs.access = 0xF3;
    CpuSegment& gs = c->segments[kCpuSegGs];
    gs.limit = 0;
    gs.access = 0;
    gs.selector = 0;
    c->segments[kCpuSegEs].selector = 0x23;
    c->segments[kCpuSegDs].selector = 0x23;
    c->segments[kCpuSegSs].selector = 0x10;
    c->idtr.base = 0x8003F400;
    c->idtr.limit = 0x7FF;
    c->gdtr.base = 0x8003F000;
    c->gdtr.limit = 0x3FF;
    c->ldtr.base = 0xF711AD60;
    c->ldtr.limit = 0xFFFF;
    c->tr.selector = 0x28;
    c->gpr[kCpuRax] = entry;
    c->gpr[kCpuRbx] = 0;
    c->gpr[kCpuRcx] = 0;
    c->gpr[kCpuRdx] = 0x110E0003;
    c->rflags = 0x200246;
    c->cr[0] = 0x80010031;
    c->cr[4] = 0x6D9;
    if (CpuMsrEntry* msr = CpuFindMsr(c, kMsrSysenterCs))
        msr->value = 8;
    return STATUS_SUCCESS;
}

const char* LdrBaseName(const char* path) {
    const char* base = path;
    for (const char* at = path; *at; ++at)
        if (*at == '\\' || *at == '/')
            base = at + 1;
    return base;
}

bool LdrHasDrive(const char* name) {
    const char letter = static_cast<char>(name[0] | 0x20);
    return letter >= 'a' && letter <= 'z' && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

bool LdrSameName(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a;
        char y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x | 0x20);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y | 0x20);
        if (x == '/')
            x = '\\';
        if (y == '/')
            y = '\\';
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}
