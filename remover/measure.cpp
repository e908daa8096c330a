// Walks of the loaded image in guest memory: where the PE data directories
// end, the non-zero regions past them, and resource lookup. Guest memory is
// the sample's to shape, so every walk is bounded and an unreadable address
// simply ends it.
#include <cstring>

#include "native/crt.h"
#include "remover/engine.h"

namespace {

// Resource walks: FindResource goes three levels deep; the measurement six,
// and it reads at most this many entries in all, as a crafted tree of shared
// subdirectories would otherwise take an exponential number of visits.
constexpr uint32_t kResourceLevels = 3;
constexpr uint32_t kResourceDepthLimit = 5;
constexpr uint32_t kResourceEntryBudget = 0x10000;
// Resource names of this many characters or more count as empty.
constexpr uint32_t kResourceNameLimit = 255;

// The tail window: at most 128 KiB before the end of the last section, and
// nothing shorter than a page is searched.
constexpr uint32_t kTailWindowLimit = 0x20000;
constexpr uint32_t kTailWindowMinimum = 4096;
// A region closes at the 17th zero byte after it; one still open at the end
// of the window counts only when it is this long.
constexpr uint32_t kTailZeroRun = 17;
constexpr uint32_t kTailOpenMinimum = 0x2000;

constexpr uint32_t kImportNameLimit = 512;

// Ends grow only forward and stay inside the image.
void Grow(uint32_t* end, uint32_t value, uint32_t endOfImage) {
    if (value > *end && value < endOfImage) {
        *end = value;
    }
}

}  // namespace

uint32_t TRemover::FindResource(ResourceName type, ResourceName name) {
    if (headers.optional == nullptr ||
        headers.optional->NumberOfRvaAndSizes <= PeDirectoryResource) {
        return 0;
    }
    const uint32_t root =
        imageBase + headers.optional->DataDirectory[PeDirectoryResource].VirtualAddress;
    if (root == 0) {
        return 0;
    }
    return FindResourceEntry(root, root, type, name, 0);
}

uint32_t TRemover::FindResourceEntry(uint32_t root, uint32_t directory, ResourceName type,
                                     ResourceName name, uint32_t level) {
    if (level >= kResourceLevels) {
        return 0;
    }
    PeResourceDirectory header;
    if (!ReadGuestExact(directory, &header, sizeof header)) {
        return 0;
    }
    const ResourceName& key = level == 0 ? type : name;
    const uint32_t total = uint32_t(header.NumberOfNamedEntries) + header.NumberOfIdEntries;
    for (uint32_t i = 0; i < total; ++i) {
        PeResourceDirectoryEntry entry;
        if (!ReadGuestExact(directory + 16 + 8 * i, &entry, sizeof entry)) {
            return 0;
        }
        bool match = level == 2;
        if (!match && (entry.Name & kPeResourceHighBit) == 0) {
            match = key.text == nullptr && entry.Name == key.id;
        } else if (!match && key.text != nullptr) {
            const uint32_t at = root + (entry.Name & ~kPeResourceHighBit);
            uint16_t length = 0;
            char text[kResourceNameLimit] = {};
            uint16_t units[kResourceNameLimit];
            if (ReadGuestExact(at, &length, sizeof length) && length < kResourceNameLimit &&
                ReadGuestExact(at + 2, units, length * 2u)) {
                for (uint32_t c = 0; c < length; ++c) {
                    text[c] = static_cast<char>(units[c] & 0xFF);
                }
            }
            match = CrtStrICmp(text, key.text) == 0;
        }
        if (!match) {
            continue;
        }
        if ((entry.OffsetToData & kPeResourceHighBit) == 0) {
            return root + entry.OffsetToData;
        }
        return FindResourceEntry(root, root + (entry.OffsetToData & ~kPeResourceHighBit), type,
                                 name, level + 1);
    }
    return 0;
}

void TRemover::MeasureDirectories() {
    std::memset(directoryExtents, 0, sizeof directoryExtents);
    if (headers.optional == nullptr) {
        return;
    }
    const PeOptionalHeader32& optional = *headers.optional;
    const auto used = [&](uint32_t index) {
        return optional.NumberOfRvaAndSizes > index &&
               optional.DataDirectory[index].VirtualAddress != 0;
    };
    const auto start = [&](uint32_t index) {
        return imageBase + optional.DataDirectory[index].VirtualAddress;
    };

    if (used(PeDirectoryImport)) {
        MeasureImportDirectory();
    }
    if (used(PeDirectoryResource)) {
        const uint32_t root = start(PeDirectoryResource);
        directoryExtents[PeDirectoryResource] = {root,
                                                 MeasureResourceDirectory(root, root, root, 0)};
    }
    for (const uint32_t index : {PeDirectoryRelocation, PeDirectoryIat}) {
        if (used(index)) {
            GuestExtent& extent = directoryExtents[index];
            extent = {start(index), start(index)};
            Grow(&extent.end, extent.start + optional.DataDirectory[index].Size, endOfImage);
        }
    }
    if (used(PeDirectoryDebug)) {
        GuestExtent& extent = directoryExtents[PeDirectoryDebug];
        extent = {start(PeDirectoryDebug), start(PeDirectoryDebug)};
        PeDebugDirectory debug;
        if (ReadGuestExact(extent.start, &debug, sizeof debug)) {
            Grow(&extent.end, extent.start + uint32_t(sizeof debug), endOfImage);
            if (debug.AddressOfRawData != 0) {
                Grow(&extent.end, imageBase + debug.AddressOfRawData + debug.SizeOfData,
                     endOfImage);
            }
        }
    }
    if (used(PeDirectoryTls)) {
        GuestExtent& extent = directoryExtents[PeDirectoryTls];
        extent = {start(PeDirectoryTls), start(PeDirectoryTls)};
        // The 32-bit TLS directory is 24 bytes.
        Grow(&extent.end, extent.start + 24, endOfImage);
    }
    FindTailDataRegions();
}

void TRemover::MeasureImportDirectory() {
    GuestExtent& extent = directoryExtents[PeDirectoryImport];
    extent = {};
    if (headers.optional == nullptr || headers.optional->NumberOfRvaAndSizes <= PeDirectoryImport ||
        headers.optional->DataDirectory[PeDirectoryImport].VirtualAddress == 0) {
        return;
    }
    const uint32_t start =
        imageBase + headers.optional->DataDirectory[PeDirectoryImport].VirtualAddress;
    uint32_t end = start;
    const uint32_t last = start + kPeImportDescriptorLimit * uint32_t(sizeof(PeImportDescriptor));
    for (uint32_t at = start; at != last; at += sizeof(PeImportDescriptor)) {
        PeImportDescriptor descriptor;
        if (!ReadGuestExact(at, &descriptor, sizeof descriptor)) {
            break;
        }
        Grow(&end, at + uint32_t(sizeof descriptor), endOfImage);
        if (descriptor.Name == 0 || descriptor.Name > sizeOfImage ||
            descriptor.OriginalFirstThunk > sizeOfImage || descriptor.FirstThunk > sizeOfImage) {
            break;
        }
        char name[kImportNameLimit];
        const uint32_t count = ReadGuestMemory(imageBase + descriptor.Name, name, sizeof name);
        for (uint32_t i = 0; i < count; ++i) {
            if (name[i] == '\0') {
                Grow(&end, imageBase + descriptor.Name + i + 1, endOfImage);
                break;
            }
        }
        Grow(&end, imageBase + descriptor.OriginalFirstThunk + 4, endOfImage);
        Grow(&end, imageBase + descriptor.FirstThunk + 4, endOfImage);
    }
    extent = {start, end};
}

uint32_t TRemover::MeasureResourceDirectory(uint32_t root, uint32_t directory, uint32_t end,
                                            uint32_t depth) {
    if (depth == 0) {
        resourceBudget_ = kResourceEntryBudget;
    }
    if (depth > kResourceDepthLimit) {
        return end;
    }
    resourcePath_[depth] = directory;
    PeResourceDirectory header;
    if (!ReadGuestExact(directory, &header, sizeof header)) {
        return end;
    }
    Grow(&end, directory + 16, endOfImage);
    const uint32_t total = uint32_t(header.NumberOfNamedEntries) + header.NumberOfIdEntries;
    for (uint32_t i = 0; i < total && resourceBudget_ != 0; ++i) {
        --resourceBudget_;
        const uint32_t at = directory + 16 + 8 * i;
        PeResourceDirectoryEntry entry;
        if (!ReadGuestExact(at, &entry, sizeof entry)) {
            break;
        }
        Grow(&end, at + 8, endOfImage);
        if ((entry.Name & kPeResourceHighBit) != 0) {
            const uint32_t name = root + (entry.Name & ~kPeResourceHighBit);
            uint16_t length = 0;
            if (ReadGuestExact(name, &length, sizeof length)) {
                Grow(&end, name + 2 + 2 * uint32_t(length), endOfImage);
            }
        }
        const uint32_t target = root + (entry.OffsetToData & ~kPeResourceHighBit);
        if ((entry.OffsetToData & kPeResourceHighBit) == 0) {
            Grow(&end, target + 16, endOfImage);
            PeResourceDataEntry data;
            if (ReadGuestExact(target, &data, sizeof data)) {
                Grow(&end, imageBase + data.OffsetToData + data.Size, endOfImage);
            }
            continue;
        }
        if (target < imageBase || target >= endOfImage) {
            return end;
        }
        bool visited = false;
        for (uint32_t level = 0; level <= depth; ++level) {
            visited = visited || resourcePath_[level] == target;
        }
        if (!visited && depth < kResourceDepthLimit) {
            end = MeasureResourceDirectory(root, target, end, depth + 1);
        }
    }
    return end;
}

void TRemover::FindTailDataRegions() {
    std::memset(tailRegions, 0, sizeof tailRegions);
    tailRegionCount = 0;
    if (headers.sections == nullptr) {
        return;
    }
    const PeSectionHeader& last = headers.sections[headers.file->NumberOfSections - 1];
    const uint32_t size =
        last.SizeOfRawData <= last.VirtualSize
            ? PeAlignUp(last.SizeOfRawData, headers.optional->FileAlignment)
            : PeAlignUp(last.VirtualSize, headers.optional->SectionAlignment);
    const uint32_t sectionEnd = imageBase + last.VirtualAddress + size;
    uint32_t start = imageBase + last.VirtualAddress;
    for (const GuestExtent& extent : directoryExtents) {
        start = extent.end > start ? extent.end : start;
    }
    if (sectionEnd - start > kTailWindowLimit) {
        start = sectionEnd - kTailWindowLimit;
    }
    const uint32_t length = sectionEnd - start;
    if (length < kTailWindowMinimum) {
        return;
    }
    auto* window = static_cast<uint8_t*>(CrtAlloc(length));
    if (window == nullptr) {
        return;
    }
    const uint32_t count = ReadGuestMemory(start, window, length);

    const auto record = [&](uint32_t from, uint32_t to) {
        if (tailRegionCount == kTailRegionLimit) {
            std::memmove(tailRegions, tailRegions + 1, sizeof tailRegions - sizeof tailRegions[0]);
            --tailRegionCount;
        }
        tailRegions[tailRegionCount++] = {start + from, start + to};
    };
    bool open = false;
    uint32_t first = 0;
    uint32_t lastNonZero = 0;
    uint32_t zeros = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (window[i] != 0) {
            if (!open) {
                open = true;
                first = i;
            }
            lastNonZero = i;
            zeros = 0;
        } else if (++zeros == kTailZeroRun && open) {
            record(first, lastNonZero + 1);
            open = false;
        }
    }
    if (open && lastNonZero - first >= kTailOpenMinimum) {
        record(first, lastNonZero + 1);
    }
    CrtFree(window);
}
