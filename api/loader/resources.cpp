// FindResource, SizeofResource, LoadResource and LockResource over the
// resource directories of images in guest memory, mapped or laid out as
// their file (a library loaded as a data file, handle bit 0 set).
#include <cstring>

#include "api/api_ids.h"
#include "api/loader/internal.h"
#include "api/resources.h"
#include "machine/processes.h"
#include "machine/vm.h"

namespace {

constexpr NTSTATUS kStatusResourceDataNotFound = NtStatus(0xC0000089);
constexpr uint64_t kLastIdentifier = 0x10000;
constexpr uint32_t kTypeNameCapacity = 101;  // 100 characters
constexpr uint32_t kEntryNameLimit = 256;    // UTF-16 units
constexpr uint32_t kEntriesPerBlock = 64;
constexpr uint32_t kSubdirectory = 0x80000000;
constexpr uint32_t kLastLevel = 2;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kNtHeadersSize32 = 248;
constexpr uint32_t kNtHeadersSize64 = 264;

struct DirectoryEntry {
    uint32_t name;
    uint32_t offsetToData;
};

struct DataEntry {
    uint32_t offsetToData;
    uint32_t size;
    uint32_t codePage;
    uint32_t reserved;
};
static_assert(sizeof(DataEntry) == 16);

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
}

// Reads `length` bytes at an offset from the tree's root; false (nothing
// read) when a data file's section table places the offset nowhere.
CpuStatus ReadTree(CpuContext* context, const ApiResourceTree& tree, uint32_t offset,
                   uint32_t length, void* out, bool* placed) {
    const uint64_t address = ApiResourceAddress(context, tree, offset);
    *placed = address != 0;
    return address ? context->read(context, address, length, out) : 0;
}

// A named entry's text against the wanted one: the text is read only when
// its length matches.
CpuStatus NameMatches(CpuContext* context, const ApiResourceTree& tree, uint32_t offset,
                      const char* wanted, bool* match) {
    *match = false;
    const auto wantedLength = static_cast<uint32_t>(std::strlen(wanted));
    uint16_t length = 0;
    bool placed;
    if (CpuStatus status = ReadTree(context, tree, offset, 2, &length, &placed))
        return status;
    if (!placed || length == 0 || length > kEntryNameLimit || length != wantedLength)
        return 0;
    uint16_t units[kEntryNameLimit];
    if (CpuStatus status = ReadTree(context, tree, offset + 2, length * 2u, units, &placed))
        return status;
    if (!placed)
        return 0;
    for (uint32_t i = 0; i < length; ++i)
        if (Lower(static_cast<char>(units[i] & 0xFF)) != Lower(wanted[i]))
            return 0;
    *match = true;
    return 0;
}

// A type or name argument: an identifier up to 0x10000, else a text, where
// "#" and a decimal number make an identifier.
CpuStatus ReadResourceName(CpuContext* context, uint64_t value, GuestStringMode mode, char* text,
                           ApiResourceName* name) {
    *name = ApiResourceName{nullptr, static_cast<uint16_t>(value)};
    if (value <= kLastIdentifier)
        return 0;
    if (CpuStatus status =
            EmuReadGuestString(context, mode, value, kTypeNameCapacity, text, nullptr))
        return status;
    if (text[0] != '#') {
        name->text = text;
        return 0;
    }
    uint32_t number = 0;
    for (const char* at = text + 1; *at >= '0' && *at <= '9'; ++at)
        number = number * 10 + static_cast<uint32_t>(*at - '0');
    name->id = static_cast<uint16_t>(number);
    return 0;
}

ApiStatus FindResource(CpuContext* context, const uint64_t* args, GuestStringMode mode,
                       ApiId exForm) {
    // The Ex form passes the type second and the name third.
    const bool ex = ApiCallerThread(context)->apiId == exForm;
    const uint64_t nameArgument = ex ? args[2] : args[1];
    const uint64_t typeArgument = ex ? args[1] : args[2];
    uint64_t module = args[0];
    if (!module)
        if (CpuStatus status = ApiMainImageBase(context, &module))
            return ApiFault(context, status);
    char typeText[kTypeNameCapacity];
    char nameText[kTypeNameCapacity];
    ApiResourceName type;
    ApiResourceName name;
    if (CpuStatus status = ReadResourceName(context, typeArgument, mode, typeText, &type))
        return ApiFault(context, status);
    if (CpuStatus status = ReadResourceName(context, nameArgument, mode, nameText, &name))
        return ApiFault(context, status);
    ApiResourceTree tree;
    bool present;
    if (CpuStatus status = ApiOpenResourceTree(context, module, &tree, &present))
        return ApiFault(context, status);
    uint64_t entry = 0;
    uint32_t offsetToData = 0;
    bool found = false;
    if (present)
        if (CpuStatus status = ApiResourceLookup(context, tree, 0, &type, &offsetToData, &found))
            return status;
    if (found && (offsetToData & kSubdirectory)) {
        if (CpuStatus status =
                ApiFindResourceEntry(context, tree, offsetToData & ~kSubdirectory, 1, name, &entry))
            return status;
    } else if (found) {
        entry = ApiResourceAddress(context, tree, offsetToData);
    }
    if (!entry)
        return ApiFailWith(context, kStatusResourceDataNotFound);
    context->gpr[kCpuRax] = entry;
    return 0;
}

CpuStatus ReadDataEntry(CpuContext* context, uint64_t address, DataEntry* entry) {
    if (CpuStatus status = context->read(context, address, sizeof *entry, entry))
        return ApiFault(context, status);
    return 0;
}

}  // namespace

CpuStatus ApiOpenResourceTree(CpuContext* context, uint64_t module, ApiResourceTree* tree,
                              bool* present) {
    *present = false;
    *tree = ApiResourceTree{module & ~1ull, 0, (module & 1) != 0};
    uint32_t lfanew = 0;
    if (CpuStatus status = context->read(context, tree->imageBase + 60, 4, &lfanew))
        return status;
    uint8_t headers[kNtHeadersSize64] = {};
    const uint64_t at = tree->imageBase + lfanew;
    if (CpuStatus status = context->read(context, at, kNtHeadersSize32, headers))
        return status;
    uint16_t magic;
    std::memcpy(&magic, headers + 24, 2);
    const bool plus = magic == kMagicPe32Plus;
    if (plus)
        if (CpuStatus status = context->read(context, at, kNtHeadersSize64, headers))
            return status;
    // NumberOfRvaAndSizes and the data directories.
    const uint32_t countAt = plus ? 132 : 116;
    uint32_t count;
    uint32_t rva;
    std::memcpy(&count, headers + countAt, 4);
    std::memcpy(&rva, headers + countAt + 4 + 8 * kResourceDirectoryIndex, 4);
    if (count <= kResourceDirectoryIndex || rva == 0)
        return 0;
    tree->rootRva = rva;
    *present = ApiResourceAddress(context, *tree, 0) != 0;
    return 0;
}

uint64_t ApiResourceAddress(CpuContext* context, const ApiResourceTree& tree, uint32_t offset) {
    const uint64_t rva = static_cast<uint64_t>(tree.rootRva) + offset;
    if (tree.dataFile)
        return EmuImageRvaToAddress(context, tree.imageBase, rva);
    return tree.imageBase + rva;
}

CpuStatus ApiResourceLookup(CpuContext* context, const ApiResourceTree& tree, uint32_t directory,
                            const ApiResourceName* name, uint32_t* offsetToData, bool* found) {
    *offsetToData = 0;
    *found = false;
    uint16_t counts[2];  // named, identifier
    bool placed;
    if (CpuStatus status = ReadTree(context, tree, directory + 12, 4, counts, &placed))
        return ApiFault(context, status);
    if (!placed)
        return 0;
    // A text can only match named entries and an identifier only identifier
    // entries, so one pass covers the entries that can match.
    uint32_t first = 0;
    uint32_t count = counts[0] + counts[1];
    if (name && name->text) {
        count = counts[0];
    } else if (name) {
        first = counts[0];
    } else if (count) {
        count = 1;
    }
    DirectoryEntry block[kEntriesPerBlock];
    for (uint32_t done = 0; done < count;) {
        const uint32_t batch = count - done < kEntriesPerBlock ? count - done : kEntriesPerBlock;
        const uint32_t at = directory + 16 + (first + done) * 8;
        if (CpuStatus status = ReadTree(context, tree, at, batch * 8, block, &placed))
            return ApiFault(context, status);
        if (!placed)
            return 0;
        for (uint32_t i = 0; i < batch; ++i) {
            bool match = !name || (!name->text && static_cast<uint16_t>(block[i].name) == name->id);
            if (name && name->text)
                if (CpuStatus status = NameMatches(context, tree, block[i].name & ~kSubdirectory,
                                                   name->text, &match))
                    return ApiFault(context, status);
            if (match) {
                *offsetToData = block[i].offsetToData;
                *found = true;
                return 0;
            }
        }
        done += batch;
    }
    return 0;
}

CpuStatus ApiFindResourceEntry(CpuContext* context, const ApiResourceTree& tree, uint32_t directory,
                               uint32_t level, const ApiResourceName& name, uint64_t* entry) {
    *entry = 0;
    if (level > kLastLevel)
        return 0;
    uint32_t offsetToData;
    bool found;
    if (CpuStatus status = ApiResourceLookup(
            context, tree, directory, level == kLastLevel ? nullptr : &name, &offsetToData, &found))
        return status;
    if (!found)
        return 0;
    if (offsetToData & kSubdirectory)
        return ApiFindResourceEntry(context, tree, offsetToData & ~kSubdirectory, level + 1, name,
                                    entry);
    *entry = ApiResourceAddress(context, tree, offsetToData);
    return 0;
}

ApiStatus ApiFindResourceA(CpuContext* context, const uint64_t* args) {
    return FindResource(context, args, kGuestString8, kApiKernel32_FindResourceExA);
}

ApiStatus ApiFindResourceW(CpuContext* context, const uint64_t* args) {
    return FindResource(context, args, kGuestString16To8, kApiKernel32_FindResourceExW);
}

ApiStatus ApiSizeofResource(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (!args[1])
        return 0;
    DataEntry entry;
    if (CpuStatus status = ReadDataEntry(context, args[1], &entry))
        return status;
    context->gpr[kCpuRax] = entry.size;
    return 0;
}

ApiStatus ApiLoadResource(CpuContext* context, const uint64_t* args) {
    uint64_t module = args[0];
    if (!module)
        if (CpuStatus status = ApiMainImageBase(context, &module))
            return ApiFault(context, status);
    context->gpr[kCpuRax] = 0;
    if (!args[1])
        return 0;
    DataEntry entry;
    if (CpuStatus status = ReadDataEntry(context, args[1], &entry))
        return status;
    // A data file lies as its file does: the RVA goes through its section
    // table from the view's real base.
    context->gpr[kCpuRax] = module & 1
                                ? EmuImageRvaToAddress(context, module & ~1ull, entry.offsetToData)
                                : module + entry.offsetToData;
    return 0;
}

ApiStatus ApiLockResource(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = args[0];
    return 0;
}
