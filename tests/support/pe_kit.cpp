#include "tests/support/pe_kit.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

namespace scx_test {
namespace {

constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryResource = 2;
constexpr uint32_t kDirectoryRelocation = 5;
constexpr uint32_t kDirectoryIat = 12;

uint32_t AlignUp(uint64_t value, uint32_t alignment) {
    if (alignment == 0) {
        return static_cast<uint32_t>(value);
    }
    return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

void PutBytes(Bytes& bytes, size_t offset, const Bytes& data) {
    if (bytes.size() < offset + data.size()) {
        bytes.resize(offset + data.size());
    }
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(offset));
}

// Import tables at `base`: descriptors, then every lookup table, then every
// address table (one block, the IAT directory), then hint/name entries and
// the library names.
Bytes BuildImports(const std::vector<PeImport>& imports, uint32_t base, bool wide,
                   std::map<uint32_t, PeDirectoryEntry>* directories) {
    const uint32_t thunk = wide ? 8 : 4;
    uint32_t thunks = 0;
    for (const PeImport& import : imports) {
        thunks += static_cast<uint32_t>(import.functions.size()) + 1;
    }
    const uint32_t descriptors = static_cast<uint32_t>(imports.size() + 1) * 20;
    const uint32_t lookup = descriptors;
    const uint32_t address = lookup + thunks * thunk;
    uint32_t strings = address + thunks * thunk;

    Bytes out(strings);
    uint32_t slot = 0;
    for (size_t i = 0; i < imports.size(); ++i) {
        const PeImport& import = imports[i];
        const size_t descriptor = i * 20;
        Put32(out, descriptor + 0, base + lookup + slot * thunk);
        Put32(out, descriptor + 16, base + address + slot * thunk);
        for (const std::string& function : import.functions) {
            const uint32_t hint = static_cast<uint32_t>(out.size());
            Bytes entry(2, 0);
            entry.insert(entry.end(), function.begin(), function.end());
            entry.resize(AlignUp(entry.size() + 1, 2));
            PutBytes(out, hint, entry);
            for (const uint32_t table : {lookup, address}) {
                const size_t at = table + slot * thunk;
                wide ? Put64(out, at, base + hint) : Put32(out, at, base + hint);
            }
            ++slot;
        }
        ++slot;  // the zero entry that ends each library's tables
        const uint32_t name = static_cast<uint32_t>(out.size());
        Bytes text(import.dll.begin(), import.dll.end());
        text.resize(AlignUp(text.size() + 1, 2));
        PutBytes(out, name, text);
        Put32(out, descriptor + 12, base + name);
    }
    (*directories)[kDirectoryImport] = {base, descriptors};
    (*directories)[kDirectoryIat] = {base + address, thunks * thunk};
    return out;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Named entries come first, sorted without case, then ids in ascending order.
struct KeyOrder {
    bool operator()(const PeResourceKey& a, const PeResourceKey& b) const {
        if (a.text.empty() != b.text.empty()) {
            return !a.text.empty();
        }
        return a.text.empty() ? a.id < b.id : Upper(a.text) < Upper(b.text);
    }
};

// The resource tree at `base`: every directory table, then the data entries,
// the names, and the data (each piece on a 4-byte boundary).
Bytes BuildResources(const std::vector<PeResource>& resources, uint32_t base,
                     std::map<uint32_t, PeDirectoryEntry>* directories) {
    using Languages = std::map<uint16_t, const PeResource*>;
    using Names = std::map<PeResourceKey, Languages, KeyOrder>;
    std::map<PeResourceKey, Names, KeyOrder> tree;
    for (const PeResource& resource : resources) {
        tree[resource.type][resource.name][resource.language] = &resource;
    }
    const auto table = [](size_t entries) { return static_cast<uint32_t>(16 + 8 * entries); };

    // Offsets of every table, laid out level by level.
    uint32_t size = table(tree.size());
    std::vector<uint32_t> typeTables;
    for (const auto& type : tree) {
        typeTables.push_back(size);
        size += table(type.second.size());
    }
    std::vector<uint32_t> nameTables;
    for (const auto& type : tree) {
        for (const auto& name : type.second) {
            nameTables.push_back(size);
            size += table(name.second.size());
        }
    }
    Bytes out(size);
    const auto header = [&](uint32_t at, const auto& level) {
        uint16_t named = 0;
        for (const auto& entry : level) {
            if constexpr (std::is_same_v<decltype(entry.first), const PeResourceKey>) {
                named = static_cast<uint16_t>(named + (entry.first.text.empty() ? 0 : 1));
            }
        }
        Put16(out, at + 12, named);
        Put16(out, at + 14, static_cast<uint16_t>(level.size() - named));
    };
    const auto nameField = [&](const PeResourceKey& key) {
        if (key.text.empty()) {
            return uint32_t(key.id);
        }
        const uint32_t at = AlignUp(out.size(), 2);
        Put16(out, at, static_cast<uint16_t>(key.text.size()));
        for (size_t i = 0; i < key.text.size(); ++i) {
            Put16(out, at + 2 + 2 * i, static_cast<unsigned char>(key.text[i]));
        }
        return at | 0x80000000u;
    };

    header(0, tree);
    size_t typeIndex = 0;
    size_t nameIndex = 0;
    std::vector<std::pair<uint32_t, const PeResource*>> dataEntries;
    for (const auto& type : tree) {
        const uint32_t typeTable = typeTables[typeIndex];
        Put32(out, 16 + 8 * typeIndex, nameField(type.first));
        Put32(out, 16 + 8 * typeIndex + 4, typeTable | 0x80000000u);
        header(typeTable, type.second);
        size_t i = 0;
        for (const auto& name : type.second) {
            const uint32_t nameTable = nameTables[nameIndex++];
            Put32(out, typeTable + 16 + 8 * i, nameField(name.first));
            Put32(out, typeTable + 16 + 8 * i + 4, nameTable | 0x80000000u);
            header(nameTable, name.second);
            size_t j = 0;
            for (const auto& language : name.second) {
                Put32(out, nameTable + 16 + 8 * j, language.first);
                dataEntries.emplace_back(nameTable + 16 + 8 * j + 4, language.second);
                ++j;
            }
            ++i;
        }
        ++typeIndex;
    }
    // Data entries sit after the names written so far; the data after them.
    uint32_t entryAt = AlignUp(out.size(), 4);
    out.resize(entryAt + 16 * dataEntries.size());
    for (const auto& [field, resource] : dataEntries) {
        Put32(out, field, entryAt);
        const uint32_t dataAt = AlignUp(out.size(), 4);
        PutBytes(out, dataAt, resource->data);
        Put32(out, entryAt, base + dataAt);
        Put32(out, entryAt + 4, static_cast<uint32_t>(resource->data.size()));
        entryAt += 16;
    }
    (*directories)[kDirectoryResource] = {base, static_cast<uint32_t>(out.size())};
    return out;
}

// One block for the page at `page`: a 32-bit fix-up of its first dword and
// the padding entry that keeps blocks 4-byte sized.
Bytes BuildRelocations(uint32_t page, uint32_t base,
                       std::map<uint32_t, PeDirectoryEntry>* directories) {
    Bytes out(12, 0);
    Put32(out, 0, page);
    Put32(out, 4, 12);
    Put16(out, 8, 0x3000);
    (*directories)[kDirectoryRelocation] = {base, 12};
    return out;
}

}  // namespace

void Put16(Bytes& bytes, size_t offset, uint16_t value) {
    PutBytes(bytes, offset, {uint8_t(value), uint8_t(value >> 8)});
}

void Put32(Bytes& bytes, size_t offset, uint32_t value) {
    Put16(bytes, offset, uint16_t(value));
    Put16(bytes, offset + 2, uint16_t(value >> 16));
}

void Put64(Bytes& bytes, size_t offset, uint64_t value) {
    Put32(bytes, offset, uint32_t(value));
    Put32(bytes, offset + 4, uint32_t(value >> 32));
}

uint16_t Get16(const Bytes& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

uint32_t Get32(const Bytes& bytes, size_t offset) {
    return Get16(bytes, offset) | uint32_t(Get16(bytes, offset + 2)) << 16;
}

Bytes BuildPe(const PeImage& image, PeLayout* layout) {
    PeLayout local;
    PeLayout& out = layout != nullptr ? *layout : local;
    out = {};

    std::vector<PeSection> sections = image.sections;
    const auto holds = [&](PeContent content) {
        return std::any_of(sections.begin(), sections.end(),
                           [&](const PeSection& s) { return s.content == content; });
    };
    if (!image.imports.empty() && !holds(PeContent::Imports)) {
        sections.push_back({".idata", {}, PeContent::Imports, kSectionData});
    }
    if (!image.resources.empty() && !holds(PeContent::Resources)) {
        sections.push_back({".rsrc", {}, PeContent::Resources, kSectionReadOnly});
    }

    const uint16_t optionalSize = image.sizeOfOptionalHeader.value_or(image.pe32plus ? 240 : 224);
    out.fileHeader = image.lfanew + 4;
    out.optionalHeader = image.lfanew + 24;
    out.sectionTable = out.optionalHeader + optionalSize;
    out.sizeOfHeaders =
        AlignUp(out.sectionTable + 40 * sections.size(), image.fileAlignment);

    // Addresses first: tables laid out in a section need its address.
    uint32_t nextVa = AlignUp(out.sizeOfHeaders, image.sectionAlignment);
    uint32_t nextRaw = out.sizeOfHeaders;
    uint32_t imageEnd = nextVa;
    std::vector<Bytes> contents;
    for (const PeSection& section : sections) {
        const uint32_t va = section.virtualAddress.value_or(nextVa);
        Bytes bytes = section.bytes;
        switch (section.content) {
            case PeContent::Imports:
                bytes = BuildImports(image.imports, va, image.pe32plus, &out.directories);
                break;
            case PeContent::Resources:
                bytes = BuildResources(image.resources, va, &out.directories);
                break;
            case PeContent::Relocations:
                bytes = BuildRelocations(AlignUp(out.sizeOfHeaders, image.sectionAlignment), va,
                                         &out.directories);
                break;
            case PeContent::Bytes:
                break;
        }
        const uint32_t vs = section.virtualSize.value_or(static_cast<uint32_t>(bytes.size()));
        const uint32_t rawSize = section.rawSize.value_or(AlignUp(bytes.size(), image.fileAlignment));
        const uint32_t rawPointer = section.rawPointer.value_or(rawSize == 0 ? 0 : nextRaw);
        out.virtualAddress.push_back(va);
        out.virtualSize.push_back(vs);
        out.rawSize.push_back(rawSize);
        out.rawPointer.push_back(rawPointer);
        nextVa = AlignUp(uint64_t(va) + std::max(vs, 1u), image.sectionAlignment);
        imageEnd = std::max(imageEnd, nextVa);
        if (rawSize != 0) {
            nextRaw = std::max(nextRaw, rawPointer + rawSize);
        }
        contents.push_back(std::move(bytes));
    }
    for (const auto& [index, entry] : image.directories) {
        out.directories[index] = entry;
    }
    out.sizeOfImage = image.sizeOfImage.value_or(imageEnd);

    Bytes file(nextRaw, 0);
    Put16(file, 0, 0x5A4D);
    Put32(file, 0x3C, image.lfanew);
    PutBytes(file, image.lfanew, {'P', 'E', 0, 0});

    const uint16_t machine = image.machine.value_or(image.pe32plus ? 0x8664 : 0x14C);
    Put16(file, out.fileHeader, machine);
    Put16(file, out.fileHeader + 2, static_cast<uint16_t>(sections.size()));
    Put16(file, out.fileHeader + 16, optionalSize);
    Put16(file, out.fileHeader + 18, image.characteristics);

    uint32_t entry = 0;
    uint32_t codeSize = 0;
    uint32_t dataSize = 0;
    uint32_t baseOfCode = 0;
    uint32_t baseOfData = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
        const bool code = (sections[i].characteristics & 0x20) != 0;
        (code ? codeSize : dataSize) += out.rawSize[i];
        uint32_t& first = code ? baseOfCode : baseOfData;
        first = first == 0 ? out.virtualAddress[i] : first;
    }
    entry = image.entryPoint.value_or(baseOfCode);

    // Both layouts are written in full; a shorter declared size lets the
    // section table cover the rest.
    Bytes optional(image.pe32plus ? 240 : 224, 0);
    Put16(optional, 0, image.pe32plus ? 0x20B : 0x10B);
    optional[2] = 6;  // linker version
    Put32(optional, 4, codeSize);
    Put32(optional, 8, dataSize);
    Put32(optional, 16, entry);
    Put32(optional, 20, baseOfCode);
    if (image.pe32plus) {
        Put64(optional, 24, image.imageBase);
    } else {
        Put32(optional, 24, baseOfData);
        Put32(optional, 28, static_cast<uint32_t>(image.imageBase));
    }
    Put32(optional, 32, image.sectionAlignment);
    Put32(optional, 36, image.fileAlignment);
    Put16(optional, 40, 4);  // operating system version 4.0
    Put16(optional, 48, 4);  // subsystem version 4.0
    Put32(optional, 56, out.sizeOfImage);
    Put32(optional, 60, out.sizeOfHeaders);
    Put16(optional, 68, image.subsystem);
    Put16(optional, 70, image.dllCharacteristics);
    // Stack and heap sizes, then the loader flags, the count and the table.
    size_t at = 72;
    for (const uint64_t value : {0x100000u, 0x1000u, 0x100000u, 0x1000u}) {
        if (image.pe32plus) {
            Put64(optional, at, value);
            at += 8;
        } else {
            Put32(optional, at, static_cast<uint32_t>(value));
            at += 4;
        }
    }
    Put32(optional, at + 4, image.numberOfRvaAndSizes);
    const size_t directoryTable = at + 8;
    for (const auto& [index, directory] : out.directories) {
        if (index < 16) {
            Put32(optional, directoryTable + 8 * index, directory.rva);
            Put32(optional, directoryTable + 8 * index + 4, directory.size);
        }
    }
    PutBytes(file, out.optionalHeader, optional);

    for (size_t i = 0; i < sections.size(); ++i) {
        const size_t header = out.sectionTable + 40 * i;
        Bytes name(sections[i].name.begin(), sections[i].name.end());
        name.resize(8);
        PutBytes(file, header, name);
        Put32(file, header + 8, out.virtualSize[i]);
        Put32(file, header + 12, out.virtualAddress[i]);
        Put32(file, header + 16, out.rawSize[i]);
        Put32(file, header + 20, out.rawPointer[i]);
        Put32(file, header + 36, sections[i].characteristics);
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        Bytes raw = contents[i];
        raw.resize(out.rawSize[i]);
        if (!raw.empty()) {
            PutBytes(file, out.rawPointer[i], raw);
        }
    }
    file.insert(file.end(), image.overlay.begin(), image.overlay.end());
    return file;
}

PeImage Pe32Program(const Bytes& code) {
    PeImage image;
    image.sections.push_back({".text", code, PeContent::Bytes, kSectionCode});
    image.imports.push_back({"kernel32.dll", {"ExitProcess"}});
    return image;
}

PeImage Pe32Dll(const Bytes& code) {
    PeImage image = Pe32Program(code);
    image.characteristics |= 0x2000;
    image.imageBase = 0x10000000;
    return image;
}

PeImage Pe64Program(const Bytes& code) {
    PeImage image = Pe32Program(code);
    image.pe32plus = true;
    image.characteristics = 0x0022;  // executable image, large-address aware
    image.imageBase = 0x140000000;
    return image;
}

PeImage Pe32Driver(const Bytes& code) {
    PeImage image;
    image.subsystem = 1;
    image.imageBase = 0x10000;
    image.sections.push_back({".text", code, PeContent::Bytes, kSectionCode});
    image.sections.push_back({".reloc", {}, PeContent::Relocations, kSectionReadOnly});
    image.imports.push_back({"ntoskrnl.exe", {"DbgPrint"}});
    return image;
}

Bytes SignatureBytes(std::string_view signature, uint8_t fill, bool slip) {
    const auto digit = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') {
            return static_cast<uint8_t>(c - '0');
        }
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10) : 0;
    };
    Bytes out;
    for (size_t i = 0; i + 1 < signature.size(); i += 2) {
        const char a = signature[i];
        const char b = signature[i + 1];
        if (a == '?' && b == '?' && i + 3 < signature.size()) {
            const auto value =
                static_cast<uint8_t>(digit(signature[i + 2]) << 4 | digit(signature[i + 3]));
            // The slipped byte must differ from the one looked for, or the
            // matcher takes it and goes on one byte early.
            if (slip) {
                out.push_back(fill != value ? fill : static_cast<uint8_t>(~value));
            }
            out.push_back(value);
            i += 2;
        } else if (a == '-' && b == '-') {
            out.push_back(fill);
        } else if (a == '-') {
            out.push_back(static_cast<uint8_t>((fill & 0xF0) | digit(b)));
        } else if (b == '-') {
            out.push_back(static_cast<uint8_t>(digit(a) << 4 | (fill & 0x0F)));
        } else {
            out.push_back(static_cast<uint8_t>(digit(a) << 4 | digit(b)));
        }
    }
    return out;
}

}  // namespace scx_test
