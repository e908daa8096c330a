#include <cstring>

#include "native/crt.h"
#include "remover/engine.h"
#include "streams/streams.h"

namespace {

constexpr uint32_t kClassifyBytes = 512;
// Anything shorter cannot hold the headers a PE image needs.
constexpr uint64_t kSmallestPeFile = 312;
// How far past a '<' the HTML test looks; a '<' in the last 8 bytes read is
// not looked at.
constexpr uint32_t kHtmlTail = 9;

uint8_t Upper(uint8_t byte) {
    return byte >= 'a' && byte <= 'z' ? static_cast<uint8_t>(byte - 'a' + 'A') : byte;
}

bool StartsHtml(const uint8_t* at) {
    if (at[0] != '<') {
        return false;
    }
    const uint8_t a = at[1];
    const uint8_t b = at[2];
    const uint8_t c = at[3];
    return (Upper(a) == 'H' && Upper(b) == 'T' && Upper(c) == 'M') ||
           (a == '!' && Upper(b) == 'D' && Upper(c) == 'O') || (a == '!' && b == '-' && c == '-');
}

}  // namespace

uint32_t TRemover::ClassifyFile() {
    fileKind = FileKindOther;
    fileSize = 0;
    PeFreeHeaders(&headers);
    imageBase = entryVa = endOfImage = sizeOfImage = 0;
    entryFileOffset = 0xFFFFFFFF;
    if (const uint32_t result = stream->GetSize(&fileSize); result != kResultSuccess) {
        return result;
    }
    uint8_t bytes[kClassifyBytes];
    uint32_t count = 0;
    const uint32_t read = stream->ReadAt(0, bytes, sizeof bytes, &count);
    if (read != kResultSuccess && read != kResultShortRead) {
        return kResultSuccess;
    }
    if (count >= 2 && bytes[0] == 'M' && bytes[1] == 'Z' &&
        ParsePeHeaders(bytes, count) == kResultSuccess) {
        return kResultSuccess;
    }
    for (uint32_t k = 0; k + kHtmlTail <= count; ++k) {
        if (StartsHtml(bytes + k)) {
            fileKind = FileKindHtml;
            return kResultSuccess;
        }
    }
    if (count >= 2 && bytes[0] == 0xD0 && bytes[1] == 0xCF) {
        fileKind = FileKindOleCompound;
    }
    return kResultSuccess;
}

uint32_t TRemover::ParsePeHeaders(const uint8_t* first, uint32_t count) {
    if (fileSize < kSmallestPeFile) {
        return kResultNotPeImage;
    }
    PeFreeHeaders(&headers);
    if (const uint32_t result = PeReadHeaders(stream, &headers, first, count);
        result != kResultSuccess) {
        return result;
    }
    const PeOptionalHeader32& optional = *headers.optional;
    imageBase = optional.ImageBase;
    entryVa = imageBase + optional.AddressOfEntryPoint;
    endOfImage = imageBase + optional.SizeOfImage;
    sizeOfImage = optional.SizeOfImage;
    entryFileOffset = 0xFFFFFFFF;
    const uint32_t section = SectionIndexOfAddress(entryVa);
    if (section != 0xFFFFFFFF) {
        const PeSectionHeader& holder = headers.sections[section];
        entryFileOffset =
            optional.AddressOfEntryPoint + holder.PointerToRawData - holder.VirtualAddress;
    }
    if (headers.file->Machine == kPeMachineI386) {
        fileKind = FileKindPeProgram;
        if ((headers.file->Characteristics & kPeCharacteristicDll) != 0) {
            fileKind = FileKindPeDll;
        }
        if (ImportsKernelImage()) {
            fileKind = FileKindNativeDriver;
        }
    }
    return kResultSuccess;
}

bool TRemover::ImportsKernelImage() {
    if (headers.optional == nullptr) {
        return false;
    }
    const PeOptionalHeader32& optional = *headers.optional;
    const PeDataDirectory& imports = optional.DataDirectory[PeDirectoryImport];
    if (optional.Subsystem != kPeSubsystemNative ||
        optional.DataDirectory[PeDirectoryRelocation].Size == 0 || imports.VirtualAddress == 0) {
        return false;
    }
    // The loader sees zeros past the raw data of the section holding the
    // table, so the walk ends there, and after more libraries than any real
    // image names: a crafted file cannot make it read the whole file.
    const uint32_t index = SectionIndex(imports.VirtualAddress, 0);
    if (index == 0xFFFFFFFF) {
        return false;
    }
    const PeSectionHeader& holder = headers.sections[index];
    const uint32_t into = imports.VirtualAddress - holder.VirtualAddress;
    if (into >= holder.SizeOfRawData) {
        return false;
    }
    uint32_t limit = (holder.SizeOfRawData - into) / uint32_t(sizeof(PeImportDescriptor));
    limit = limit < kPeImportDescriptorLimit ? limit : kPeImportDescriptorLimit;
    auto* table = static_cast<PeImportDescriptor*>(CrtAlloc(limit * sizeof(PeImportDescriptor)));
    if (table == nullptr) {
        return false;
    }
    uint32_t got = 0;
    const uint32_t read =
        stream->ReadAt(int64_t(holder.PointerToRawData) + into, table,
                       limit * uint32_t(sizeof(PeImportDescriptor)), &got);
    const uint32_t count =
        read == kResultSuccess || read == kResultShortRead ? got / uint32_t(sizeof *table) : 0;
    // The table ends at a descriptor without a name; a name outside every
    // section or unreadable ends the walk too.
    bool found = false;
    for (uint32_t i = 0; i < count && table[i].Name != 0; ++i) {
        const uint32_t name = RvaToFileOffset(table[i].Name);
        // The name is compared as a text ending at its NUL within the 16 bytes.
        char text[17] = {};
        const uint32_t result =
            name == 0xFFFFFFFF ? kResultFailed : stream->ReadAt(name, text, 16, &got);
        if (result != kResultSuccess && result != kResultShortRead) {
            break;
        }
        if (CrtStrICmp(text, "ntoskrnl.exe") == 0) {
            found = true;
            break;
        }
    }
    CrtFree(table);
    return found;
}
