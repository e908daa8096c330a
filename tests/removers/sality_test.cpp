// Sality and Tanatos: the dropped drivers and DLLs, the entry code's checks
// and the search for the CALL into the body, the hooks, the heal, and whole
// runs over kit programs and a mingw-built one infected by a benign stand-in
// body that only restores the host's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "api/tables.h"
#include "cpu/cpu.h"
#include "native/crt.h"
#include "remover/table.h"
#include "removers/removers.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"

namespace {

using scx_test::AlignUp;
using scx_test::Bytes;
using scx_test::Engine;
using scx_test::EntryRva;
using scx_test::FileOffsetOfRva;
using scx_test::Get32;
using scx_test::ImageBaseOf;
using scx_test::ImportSlot;
using scx_test::kOptionalEntryPoint;
using scx_test::kOptionalSectionAlignment;
using scx_test::kOptionalSizeOfImage;
using scx_test::kSectionCharacteristics;
using scx_test::kSectionRawPointer;
using scx_test::kSectionRawSize;
using scx_test::kSectionVirtualAddress;
using scx_test::kSectionVirtualSize;
using scx_test::OptionalField;
using scx_test::OptionalHeaderAt;
using scx_test::Pefile;
using scx_test::Put32;
using scx_test::RemoverRun;
using scx_test::SectionCount;
using scx_test::SectionField;
using scx_test::SectionHeaderAt;
using scx_test::SectionOfRva;

constexpr char kMciDriver[] = "5C004400650076006900630065005C004D00430049004400520056005F003200";
constexpr char kIpFilter[] = "5C004400650076006900630065005C0049005000460049004C00540045005200";
constexpr char kDll1[] = "55FC8B45F883C0018945F88B4DFC0FBE1185D2741E8B45F80FBE0885C974148B";
constexpr char kDll2[] = "80DE00104D5A90000300000004000000FFFF0000B80000000000000040000000";

constexpr uint32_t kInfected = 0xE0000000;

// A kit file of `size` bytes with a signature's bytes at `at`: in the code
// section when the file would reach past `at`, else in padding after it.
Bytes Dropped(scx_test::PeImage image, size_t size, size_t at, const char* signature) {
    const Bytes bytes = scx_test::SignatureBytes(signature);
    scx_test::PeLayout layout;
    Bytes pe = scx_test::BuildPe(image, &layout);
    if (pe.size() > at) {
        image.sections[0].bytes.resize(at + bytes.size() - layout.rawPointer[0], 0xC3);
        pe = scx_test::BuildPe(image);
    }
    EXPECT_LE(pe.size(), size);
    pe.resize(size, 0);
    std::copy(bytes.begin(), bytes.end(), pe.begin() + static_cast<ptrdiff_t>(at));
    return pe;
}
Bytes Driver(size_t size, size_t at, const char* signature) {
    return Dropped(scx_test::Pe32Driver(), size, at, signature);
}
Bytes Dll(size_t size, size_t at, const char* signature) {
    return Dropped(scx_test::Pe32Dll(), size, at, signature);
}

// What the stand-in body does after PUSHAD.
enum class Body {
    Restores,              // the signature, the saved bytes back, POPAD, RET
    KeepsCall,             // the same without the copy
    Faults,                // reads address 0 after the signature
    LoadsAfterCopy,        // LoadLibraryA after the copy
    LoadsNullFirst,        // LoadLibraryA(NULL) before the copy; copies when it gave 0
    LoadsBeforeSignature,  // LoadLibraryA before any of the virus's code
    VariantB,              // variant B's signature, then LoadLibraryA; copies when it gave 0
    ModuleNameFirst,       // GetModuleFileNameA before the copy
    MutexFirst,            // CreateMutexA, then OpenMutexA; copies when there is no mutex
    ReadsPastImage,        // reads the page after the image before the copy
};

constexpr uint32_t kNameAt = 0x300;  // "kernel32.dll"
constexpr uint32_t kSavedAt = 0x310;
constexpr uint32_t kMutexAt = 0x320;
constexpr uint32_t kBufferAt = 0x400;
constexpr uint32_t kBodySize = 0x600;

struct Code {
    Bytes bytes;
    void Put(std::initializer_list<uint8_t> list) { bytes.insert(bytes.end(), list); }
    void Put32(uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    void Push(uint32_t value) {
        Put({0x68});
        Put32(value);
    }
    void CallIat(uint32_t slot) {
        Put({0xFF, 0x15});
        Put32(slot);
    }
};

// The stand-in body at `base`, in hand bytes: it only does what the remover
// looks for. Once it has made its return address the CALL's, [ESP+0x20]
// after PUSHAD is where the saved bytes go back.
Bytes BuildBody(Body kind, uint32_t base, const Bytes& saved, const Bytes& host,
                uint32_t afterImage) {
    Code c;
    c.Put({0x60});  // PUSHAD
    const auto copy = [&] {
        c.Put({0x8B, 0x7C, 0x24, 0x20});  // MOV EDI, [ESP+0x20]
        c.Put({0xBE});                    // MOV ESI, saved
        c.Put32(base + kSavedAt);
        c.Put({0xB9, 0x05, 0x00, 0x00, 0x00, 0xF3, 0xA4});  // MOV ECX, 5; REP MOVSB
    };
    const auto loadLibrary = [&](uint32_t name) {
        if (name == 0) {
            c.Put({0x6A, 0x00});
        } else {
            c.Push(name);
        }
        c.CallIat(ImportSlot(host, "LoadLibraryA"));
    };
    // JNZ over the copy.
    const auto copyWhenZero = [&] {
        c.Put({0x85, 0xC0, 0x75, 0x10});
        copy();
    };
    if (kind == Body::LoadsBeforeSignature) {
        loadLibrary(base + kNameAt);
    }
    if (kind == Body::VariantB) {
        c.Put({0x83, 0x6C, 0x24, 0x20, 0x05});  // SUB DWORD [ESP+0x20], 5
        c.Put({0x31, 0xED});                    // XOR EBP, EBP
        c.Push(base + 0x280 - 0x401248);        // EBP after the signature's POP and ADD
        c.Put({0xEB, 0x00});                    // a transfer onto the signature
        c.bytes.insert(c.bytes.end(), 29, 0);
        const Bytes signature =
            scx_test::SignatureBytes("B80010400003C55B03EB8985481240005033DB64678B1E300085DB780E");
        std::copy(signature.begin(), signature.end(), c.bytes.end() - 29);
        c.bytes.insert(c.bytes.end(), 14, 0x90);  // where its JS lands
        c.Put({0x58});                            // POP EAX: the signature's PUSH
        loadLibrary(base + kNameAt);
        copyWhenZero();
    } else {
        c.Put({0xEB, 0x00});
        // CALL/POP delta, the return address made the CALL's, and a store
        // and a compare inside the body.
        c.Put({0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x81, 0xED, 0x05, 0x10, 0x40, 0x00});
        c.Put({0x8B, 0x44, 0x24, 0x20, 0x83, 0xE8, 0x05, 0x89, 0x44, 0x24, 0x20});
        c.Put({0x89, 0x85, 0x48, 0x12, 0x40, 0x00, 0x80, 0xBD, 0x73, 0x11, 0x40, 0x00, 0x00});
    }
    switch (kind) {
        case Body::Restores:
        case Body::LoadsBeforeSignature:
            copy();
            break;
        case Body::KeepsCall:
        case Body::VariantB:
            break;
        case Body::Faults:
            c.Put({0xA1, 0x00, 0x00, 0x00, 0x00});  // MOV EAX, [0]
            copy();
            break;
        case Body::ReadsPastImage:
            c.Put({0xA1});  // MOV EAX, [after the image]
            c.Put32(afterImage);
            copy();
            break;
        case Body::LoadsAfterCopy:
            copy();
            loadLibrary(base + kNameAt);
            break;
        case Body::LoadsNullFirst:
            loadLibrary(0);
            copyWhenZero();
            break;
        case Body::ModuleNameFirst:
            c.Push(260);
            c.Push(base + kBufferAt);
            c.Put({0x6A, 0x00});
            c.CallIat(ImportSlot(host, "GetModuleFileNameA"));
            copy();
            break;
        case Body::MutexFirst:
            c.Push(base + kMutexAt);
            c.Put({0x6A, 0x00, 0x6A, 0x00});
            c.CallIat(ImportSlot(host, "CreateMutexA"));
            c.Push(base + kMutexAt);
            c.Put({0x6A, 0x00});
            c.Push(0x1F0001);  // MUTEX_ALL_ACCESS
            c.CallIat(ImportSlot(host, "OpenMutexA"));
            copyWhenZero();
            break;
    }
    c.Put({0x61, 0xC3});  // POPAD; RET
    Bytes body = c.bytes;
    EXPECT_LT(body.size(), 0x170u);  // the signature's compare reads at 0x176
    body.resize(kBodySize, 0);
    const char name[] = "kernel32.dll";
    std::copy(name, name + sizeof name, body.begin() + kNameAt);
    std::copy(saved.begin(), saved.end(), body.begin() + kSavedAt);
    const char mutex[] = "StandInMutex";
    std::copy(mutex, mutex + sizeof mutex, body.begin() + kMutexAt);
    return body;
}

// Infects the host the way the family does: the body at the first 512-byte
// boundary past the last section's raw data, the section grown to at least
// 0x4000 bytes and made writable and executable, the entry section too, and
// a CALL over the 5 bytes at the entry point.
Bytes Infect(const Bytes& host, Body kind) {
    const uint32_t last = SectionCount(host) - 1;
    const uint32_t entrySection = uint32_t(SectionOfRva(host, EntryRva(host)));
    const uint32_t into = (SectionField(host, last, kSectionRawSize) + 511) & ~511u;
    const uint32_t base =
        ImageBaseOf(host) + SectionField(host, last, kSectionVirtualAddress) + into;
    const uint32_t call = ImageBaseOf(host) + EntryRva(host);
    const uint32_t callOffset = FileOffsetOfRva(host, EntryRva(host));
    const Bytes saved(host.begin() + callOffset, host.begin() + callOffset + 5);
    const uint32_t size = std::max(0x4000u, (into + kBodySize + 511) & ~511u);
    const uint32_t alignment = OptionalField(host, kOptionalSectionAlignment);
    const uint32_t end = SectionField(host, last, kSectionVirtualAddress) + size;
    const uint32_t sizeOfImage = AlignUp(end, alignment);
    const Bytes body = BuildBody(kind, base, saved, host, ImageBaseOf(host) + sizeOfImage);

    Bytes out = host;
    const uint32_t pointer = SectionField(host, last, kSectionRawPointer);
    out.resize(pointer + size, 0);
    std::copy(body.begin(), body.end(), out.begin() + pointer + into);
    const uint32_t lastHeader = SectionHeaderAt(host, last);
    Put32(out, lastHeader + kSectionVirtualSize, size);
    Put32(out, lastHeader + kSectionRawSize, size);
    Put32(out, lastHeader + kSectionCharacteristics,
          SectionField(host, last, kSectionCharacteristics) | kInfected);
    Put32(out, SectionHeaderAt(host, entrySection) + kSectionCharacteristics,
          SectionField(host, entrySection, kSectionCharacteristics) | kInfected);
    Put32(out, OptionalHeaderAt(host) + kOptionalSizeOfImage, sizeOfImage);
    out[callOffset] = 0xE8;
    Put32(out, callOffset + 1, base - (call + 5));
    return out;
}

// A kit host whose code and last sections are writable and executable
// already, so that its heal gives it back byte for byte.
Bytes KitHost() {
    scx_test::PeImage image;
    // PUSH 42; POP EAX; NOP; NOP; RET: every byte differs from the CALL's.
    Bytes code = {0x6A, 0x2A, 0x58, 0x90, 0x90, 0xC3};
    code.resize(0x40, 0xCC);
    image.entryPoint = 0x1000;
    image.sections.push_back({".text", code, scx_test::PeContent::Bytes, 0xE0000020});
    // Its virtual tail runs past its raw data.
    image.sections.back().virtualSize = 0x1000;
    image.sections.push_back({".idata", {}, scx_test::PeContent::Imports});
    image.sections.push_back({".data", Bytes(0x200, 0x11), scx_test::PeContent::Bytes, 0xE0000040});
    image.imports.push_back(
        {"kernel32.dll",
         {"LoadLibraryA", "GetModuleFileNameA", "CreateMutexA", "OpenMutexA", "ExitProcess"}});
    return scx_test::BuildPe(image);
}

// What the first call of CheckEntryCode saw, through a copy of the remover
// whose slot records it.
struct EntryCheck {
    static inline bool verdict = false;
    static inline bool goOn = true;
    static inline RemoverSality::Data data{};
    static bool Record(TRemover* engine) {
        verdict = RemoverSality::CheckEntryCode(engine);
        data = RemoverShared::RecordOf<RemoverSality::Record>(engine)->data;
        return verdict && goOn;
    }
};

// The Sality remover in `engine` with one slot changed.
template <typename Slot>
void ReplaceSlot(Engine& engine, Slot RemoverDescriptor::*slot, Slot value) {
    RemoverSality::Record record = *RemoverShared::RecordOf<RemoverSality::Record>(&engine.run());
    record.common.*slot = value;
    ASSERT_EQ(engine.run().InstallDescriptor(&record.common), kResultSuccess);
}

TEST(Sality, HooksNameTheirApis) {
    const std::pair<ApiId, const char*> hooks[] = {
        {0xFF82025D, "LoadLibraryA"},
        {0xFF820187, "GetModuleFileNameA"},
        {0xFF820065, "CreateMutexA"},
    };
    for (const auto& [id, name] : hooks) {
        ASSERT_NE(ApiRowOf(id), nullptr) << name;
        EXPECT_STREQ(ApiRowOf(id)->name, name);
    }
}

TEST(Sality, DroppedDriversAndDllsAreDeleted) {
    CrtRunStaticInitializers(kRemoverStaticInitializers);
    const struct {
        const char* name;
        Bytes file;
        bool deleted;
    } cases[] = {
        {"driver 1", Driver(5077, 3712, kMciDriver), true},
        {"driver 2", Driver(5941, 2944, kIpFilter), true},
        {"driver 3", Driver(5477, 2768, kIpFilter), true},
        {"driver 4", Driver(5509, 2784, kIpFilter), true},
        {"driver 5", Driver(5509, 2768, kIpFilter), true},
        {"driver 6", Driver(5669, 2832, kIpFilter), true},
        {"driver 7", Driver(5509, 2752, kIpFilter), true},
        {"5509 bytes, signature at 2760", Driver(5509, 2760, kIpFilter), false},
        {"one byte longer", Driver(5510, 2784, kIpFilter), false},
        {"driver 1's size with the other name", Driver(5077, 3712, kIpFilter), false},
        {"a DLL with the driver signature", Dll(5509, 2784, kIpFilter), false},
        {"a driver with DLL 1's signature", Driver(0x5C00, 1536, kDll1), false},
        {"a driver with DLL 2's signature", Driver(81920, 0xB000, kDll2), false},
        {"DLL 1", Dll(0x5C00, 1536, kDll1), true},
        {"DLL 2", Dll(81920, 0xB000, kDll2), true},
        {"DLL 1 one byte longer", Dll(0x5C01, 1536, kDll1), false},
        {"DLL 2's signature at DLL 1's place", Dll(0x5C00, 1536, kDll2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmslt");
        engine.Scan(c.file);
        EXPECT_EQ(engine.action(), c.deleted ? uint32_t(RemoverActionDelete) : 0u);
        EXPECT_EQ(engine.status(), c.deleted ? TaskStatusInfected : TaskStatusOk);
        if (engine.run().fileKind == FileKindPeDll) {
            auto file = scx_test::MemoryFile(c.file);
            EXPECT_EQ(RemoverSality::IsDroppedDll(file.get()), c.deleted);
        }
    }
}

TEST(Sality, EntryCodeChecks) {
    const Bytes sample = Infect(KitHost(), Body::Restores);
    const uint32_t last = SectionHeaderAt(sample, SectionCount(sample) - 1);
    const uint32_t first = SectionHeaderAt(sample, 0);
    const auto patched = [&](uint32_t offset, uint32_t value) {
        Bytes bytes = sample;
        Put32(bytes, offset, value);
        return bytes;
    };
    const uint32_t lastCharacteristics = Get32(sample, last + kSectionCharacteristics);
    const struct {
        const char* name;
        Bytes file;
        bool goesOn;
    } cases[] = {
        {"infected", sample, true},
        {"last section of 0x3FFF bytes", patched(last + kSectionVirtualSize, 0x3FFF), false},
        {"last section of 0x3FFF raw bytes", patched(last + kSectionRawSize, 0x3FFF), false},
        {"last section not writable",
         patched(last + kSectionCharacteristics, lastCharacteristics & ~0x80000000u), false},
        {"entry point in the last section",
         patched(OptionalHeaderAt(sample) + kOptionalEntryPoint,
                 Get32(sample, last + kSectionVirtualAddress) + 0x200),
         false},
        {"first section of VirtualSize 0", patched(first + kSectionVirtualSize, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmslt");
        EntryCheck::goOn = true;
        EntryCheck::verdict = !c.goesOn;
        ReplaceSlot(engine, &RemoverDescriptor::CheckEntryCode, &EntryCheck::Record);
        engine.Scan(c.file);
        EXPECT_EQ(EntryCheck::verdict, c.goesOn);
        EXPECT_EQ(engine.status(), c.goesOn ? TaskStatusInfected : TaskStatusOk);
        EXPECT_EQ(engine.action(), uint32_t(c.goesOn ? RemoverActionHeal : RemoverActionEmulate));
    }
}

// A program whose code section holds CALLs at the given offsets to the given
// offsets of its last section, which has PUSHAD at `pushads` and 0x61 else.
struct CallImage {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    std::vector<uint32_t> pushads;
    uint32_t measured;  // bytes of the last section a data directory covers
    int32_t found;      // the code offset of the CALL found, -1 none
};

Bytes BuildCallImage(const CallImage& c) {
    constexpr uint32_t kText = 0x1000;
    constexpr uint32_t kLast = 0x3000;
    Bytes code(0x2000, 0x90);
    code[0] = 0xC3;
    for (const auto& [at, target] : c.calls) {
        code[at] = 0xE8;
        Put32(code, at + 1, kLast + target - (kText + at + 5));
    }
    Bytes last(0x4000, 0x61);
    for (const uint32_t at : c.pushads) {
        last[at] = 0x60;
    }
    scx_test::PeImage image;
    image.entryPoint = kText;
    image.sections.push_back({".text", code, scx_test::PeContent::Bytes, 0xE0000020});
    image.sections.push_back({".virus", last, scx_test::PeContent::Bytes, 0xE0000040});
    if (c.measured != 0) {
        image.directories[12] = {kLast, c.measured};
    }
    return scx_test::BuildPe(image);
}

TEST(Sality, FindsTheCallIntoTheBody) {
    const CallImage cases[] = {
        {"the first of two", {{0x10, 0x200}, {0x20, 0x300}}, {0x200, 0x300}, 0, 0x10},
        {"a target other than PUSHAD", {{0x10, 0x210}, {0x20, 0x200}}, {0x200}, 0, 0x20},
        {"a target in measured directory data",
         {{0x10, 0x10}, {0x20, 0x200}},
         {0x10, 0x200},
         0x100,
         0x20},
        {"the target just past the measured data", {{0x10, 0x100}}, {0x100}, 0x100, 0x10},
        // E8 00000000 at the code section's end names the last section's first byte.
        {"rel32 0", {{0x1FFB, 0}}, {0}, 0, -1},
        {"across a 4096-byte chunk", {{4094, 0x200}}, {0x200}, 0, 4094},
        {"in the last bytes of the section", {{0x1FFB, 0x200}}, {0x200}, 0, 0x1FFB},
        {"past the section end", {{0x10, 0x4000}}, {}, 0, -1},
    };
    for (const CallImage& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmslt");
        EntryCheck::goOn = false;
        EntryCheck::data = {};
        ReplaceSlot(engine, &RemoverDescriptor::CheckEntryCode, &EntryCheck::Record);
        engine.Scan(BuildCallImage(c));
        EXPECT_TRUE(EntryCheck::verdict);
        const RemoverSality::Data& data = EntryCheck::data;
        EXPECT_EQ(data.hostCodeAddress, c.found < 0 ? 0x401000u : 0x401000u + c.found);
        EXPECT_EQ(data.hostCodeOffset, c.found < 0 ? 0x200u : 0x200u + c.found);
        EXPECT_EQ(data.lastSectionStart, 0x403000u);
        EXPECT_EQ(data.lastSectionEnd, 0x407000u);
        EXPECT_EQ(data.searchStart, 0x403000u + c.measured);
    }
}

TEST(Sality, BodiesOnTheMachine) {
    const Bytes host = KitHost();
    const struct {
        const char* name;
        Body body;
        int32_t status;
    } cases[] = {
        {"LoadLibraryA(NULL) passes on", Body::LoadsNullFirst, TaskStatusInfected},
        {"LoadLibraryA before the virus's code stops", Body::LoadsBeforeSignature, TaskStatusOk},
        {"variant B is refused its library and goes on", Body::VariantB, TaskStatusInfected},
        {"LoadLibraryA after the copy", Body::LoadsAfterCopy, TaskStatusInfected},
        {"GetModuleFileNameA passes on", Body::ModuleNameFirst, TaskStatusInfected},
        {"CreateMutexA stops", Body::MutexFirst, TaskStatusCantClean},
        {"the page after the image is there", Body::ReadsPastImage, TaskStatusInfected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmslt");
        engine.Scan(Infect(host, c.body));
        EXPECT_EQ(engine.status(), c.status);
        if (c.status == TaskStatusInfected) {
            EXPECT_EQ(engine.Heal(), kResultSuccess);
            EXPECT_EQ(engine.healed, host);
        }
    }
}

TEST(Sality, NoMutexIsMade) {
    // Let the guest go on after the hook stopped it: its OpenMutexA finds no
    // mutex, so it restores the host code.
    Engine engine(u"rmslt");
    ReplaceSlot(engine, &RemoverDescriptor::OnGuestStopped,
                static_cast<RemoverVerdict>([](TRemover*) { return true; }));
    engine.Scan(Infect(KitHost(), Body::MutexFirst));
    EXPECT_EQ(engine.status(), TaskStatusInfected);
}

// OnCpuEvent on a hand-set state: the virus start, the code signatures and
// the steps after which a return into the image ends the run.
TEST(Sality, CpuEvents) {
    Engine engine(u"rmslt");
    TRemover& run = engine.run();
    auto context = std::make_unique<CpuContext>();
    run.cpu = context.get();
    run.imageBase = 0x400000;
    run.endOfImage = 0x408000;
    RemoverDescriptor* descriptor = run.Descriptor();
    RemoverSality::Data& data = RemoverShared::RecordOf<RemoverSality::Record>(&run)->data;
    data.lastSectionStart = 0x403100;
    data.lastSectionEnd = 0x407100;
    data.hostCodeAddress = 0x401000;
    const auto at = [&](uint32_t rip, const char* code = "90") {
        context->rip = rip;
        std::memset(run.codeSnapshot, 0x90, sizeof run.codeSnapshot);
        const Bytes bytes = scx_test::SignatureBytes(code, 0x33);
        std::copy(bytes.begin(), bytes.end(), run.codeSnapshot);
        return RemoverSality::OnCpuEvent(&run);
    };

    // The virus start is the lowest block of 512 bytes run, even when it
    // starts before the section.
    EXPECT_TRUE(at(0x403345));
    EXPECT_EQ(data.virusStart, 0x403200u);
    EXPECT_TRUE(at(0x403500));
    EXPECT_TRUE(at(0x403201));
    EXPECT_EQ(data.virusStart, 0x403200u);
    EXPECT_TRUE(at(0x403100));
    EXPECT_EQ(data.virusStart, 0x403000u);
    EXPECT_EQ(descriptor->status, 0);

    // B8 00 alone is any MOV EAX: only the whole signature counts.
    EXPECT_TRUE(at(0x403400, "B800104000"));
    EXPECT_EQ(data.virusCodeSeen, 0);
    EXPECT_EQ(data.variantB, 0);
    EXPECT_TRUE(at(0x403400, "B80010400003C55B03EB8985481240005033DB64678B1E300085DB780E"));
    EXPECT_EQ(data.virusCodeSeen, 1);
    EXPECT_EQ(data.variantB, 1);
    EXPECT_EQ(descriptor->status, TaskStatusCantClean);

    // Inside the image but outside the last section: on until more than
    // 0x40000 steps are done; outside the image always on.
    descriptor->stepsDone = 0x40000;
    EXPECT_TRUE(at(0x402000));
    descriptor->stepsDone = 0x40001;
    EXPECT_FALSE(at(0x402000));
    EXPECT_TRUE(at(0x7C800000));
    EXPECT_TRUE(at(0x403400));

    // At the host code with the virus seen: stop, and with its bytes
    // unreadable here, no verdict.
    descriptor->stepsDone = 0;
    EXPECT_FALSE(at(0x401000));
    EXPECT_EQ(descriptor->status, TaskStatusCantClean);
    data.virusCodeSeen = 0;
    EXPECT_TRUE(at(0x401000));
}

// The heal over data as the emulation leaves it: the host code before and
// after, the virus start and the offsets kept.
TEST(Sality, Heal) {
    const Bytes host = KitHost();
    const Bytes sample = Infect(host, Body::Restores);
    const uint32_t last = SectionCount(sample) - 1;
    const uint32_t lastStart = 0x400000 + SectionField(sample, last, kSectionVirtualAddress);
    const uint32_t lastPointer = SectionField(sample, last, kSectionRawPointer);
    const uint32_t code = 0x401000;
    const uint32_t codeOffset = FileOffsetOfRva(sample, 0x1000);
    const uint32_t codeRaw = SectionField(sample, 0, kSectionRawSize);
    ASSERT_EQ(SectionField(sample, 0, kSectionVirtualSize), 0x1000u);
    ASSERT_LT(codeRaw, 0x1000u - 1024);

    using Data = RemoverSality::Data;
    const auto base = [&](Data& d) {
        d.lastSectionStart = lastStart;
        d.virusStart = lastStart + 0x200;
        d.virusStartOffset = lastPointer + 0x200;
        d.hostCodeAddress = code;
        d.hostCodeOffset = codeOffset;
        std::copy_n(sample.begin() + codeOffset, 1024, d.hostCodeBefore);
        std::copy_n(host.begin() + codeOffset, 1024, d.hostCodeAfter);
    };
    const struct {
        const char* name;
        void (*change)(Data&, uint32_t);
        uint32_t argument;
        uint32_t result;
    } cases[] = {
        {"5 bytes", [](Data&, uint32_t) {}, 0, kResultSuccess},
        {"5 bytes ending the raw data",
         [](Data& d, uint32_t raw) {
             d.hostCodeAddress += raw - 5;
             d.hostCodeOffset += raw - 5;
         },
         codeRaw, kResultSuccess},
        {"nothing restored",
         [](Data& d, uint32_t) { std::memcpy(d.hostCodeAfter, d.hostCodeBefore, 1024); }, 0,
         kResultRepairDataNotFound},
        {"the last byte differs", [](Data& d, uint32_t) { d.hostCodeAfter[1023] ^= 1; }, 0,
         kResultRepairDataNotFound},
        {"virus start below the last section",
         [](Data& d, uint32_t) {
             d.virusStart = d.lastSectionStart - 0x200;
             d.virusStartOffset -= 0x400;
         },
         0, kResultRepairDataNotFound},
        {"host code in the code section's virtual tail",
         [](Data& d, uint32_t raw) {
             d.hostCodeAddress += raw + 0x10;
             d.hostCodeOffset += raw + 0x10;
         },
         codeRaw, kResultRepairDataNotFound},
        {"host code running past the raw data",
         [](Data& d, uint32_t raw) {
             d.hostCodeAddress += raw - 4;
             d.hostCodeOffset += raw - 4;
         },
         codeRaw, kResultRepairDataNotFound},
        {"virus start past the raw data",
         [](Data& d, uint32_t) {
             d.virusStart = d.lastSectionStart + 0x4000;
             d.virusStartOffset += 0x3E00;
         },
         0, kResultRepairDataNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmslt");
        engine.Scan(sample);
        Data& data = RemoverShared::RecordOf<RemoverSality::Record>(&engine.run())->data;
        base(data);
        c.change(data, c.argument);
        EXPECT_EQ(engine.Heal(), c.result);
        if (c.result != kResultSuccess) {
            EXPECT_EQ(engine.healed, sample);
        } else if (c.argument == 0) {
            EXPECT_EQ(engine.healed, host);
        } else {
            EXPECT_TRUE(std::equal(data.hostCodeAfter, data.hostCodeAfter + 5,
                                   engine.healed.begin() + data.hostCodeOffset));
        }
    }
}

TEST(Sality, HealAtTheSectionStartRemovesTheSection) {
    const Bytes host = KitHost();
    const Bytes sample = Infect(host, Body::Restores);
    const uint32_t last = SectionCount(sample) - 1;
    Engine engine(u"rmslt");
    engine.Scan(sample);
    RemoverSality::Data& data = RemoverShared::RecordOf<RemoverSality::Record>(&engine.run())->data;
    data.lastSectionStart = 0x400000 + SectionField(sample, last, kSectionVirtualAddress);
    data.virusStart = data.lastSectionStart;
    data.virusStartOffset = SectionField(sample, last, kSectionRawPointer);
    data.hostCodeAddress = 0x401000;
    data.hostCodeOffset = FileOffsetOfRva(sample, 0x1000);
    std::copy_n(sample.begin() + data.hostCodeOffset, 1024, data.hostCodeBefore);
    std::copy_n(host.begin() + data.hostCodeOffset, 1024, data.hostCodeAfter);
    ASSERT_EQ(engine.Heal(), kResultSuccess);
    const Bytes& healed = engine.healed;
    EXPECT_EQ(healed.size(), SectionField(sample, last, kSectionRawPointer));
    constexpr char kPefile[] =
        R"(print(len(pe.sections), pe.OPTIONAL_HEADER.AddressOfEntryPoint, pe.OPTIONAL_HEADER.SizeOfImage)
print(pe.get_data(0x1000, 6).hex())
)";
    std::istringstream out(Pefile(healed, kPefile));
    uint32_t sections = 0;
    uint32_t entry = 0;
    uint32_t sizeOfImage = 0;
    std::string code;
    out >> sections >> entry >> sizeOfImage >> code;
    EXPECT_EQ(sections, SectionCount(sample) - 1);
    EXPECT_EQ(entry, 0x1000u);
    EXPECT_EQ(sizeOfImage, SectionField(sample, last, kSectionVirtualAddress));
    EXPECT_EQ(code, "6a2a589090c3");
}

// The mingw host infected as the kit ones: its heal keeps both sections'
// 0xE0000000 and gives the last section a VirtualSize of its raw size.
Bytes HealedMingwHost(const Bytes& host) {
    Bytes expected = host;
    const uint32_t last = SectionCount(host) - 1;
    for (const uint32_t index : {uint32_t(SectionOfRva(host, EntryRva(host))), last}) {
        Put32(expected, SectionHeaderAt(host, index) + kSectionCharacteristics,
              SectionField(host, index, kSectionCharacteristics) | kInfected);
    }
    Put32(expected, SectionHeaderAt(host, last) + kSectionVirtualSize,
          SectionField(host, last, kSectionRawSize));
    return expected;
}

TEST_F(RemoverRun, SalityDeletesDroppedFilesAndHealsPrograms) {
    CrtRunStaticInitializers(kRemoverStaticInitializers);
    const Bytes host = KitHost();
    const Bytes mingw = scx_test::MingwHost("host.exe");
    const Bytes mingwDll = scx_test::MingwHost("host_dll.dll");
    const Bytes cleanDriver = scx_test::BuildPe(scx_test::Pe32Driver());
    const Bytes keepsCall = Infect(host, Body::KeepsCall);
    const Bytes faults = Infect(host, Body::Faults);
    for (const char16_t* id : {u"rmslt", u"rmtanat"}) {
        SCOPED_TRACE(scx_test::Narrow(id));
        Put("files/a_host.exe", Infect(host, Body::Restores));
        Put("files/b_stuck.exe", keepsCall);
        Put("files/c_broken.exe", faults);
        Put("files/d_mingw.exe", Infect(mingw, Body::Restores));
        Put("files/e_filter.sys", Driver(5509, 2768, kIpFilter));
        Put("files/f_olemdb32.dll", Dll(81920, 0xB000, kDll2));
        Put("files/g_clean/host.exe", host);
        Put("files/g_clean/mingw.exe", mingw);
        Put("files/g_clean/mingw.dll", mingwDll);
        Put("files/g_clean/driver.sys", cleanDriver);
        std::filesystem::remove(root_.DriveC() + "/run.log");
        const std::string name = id == std::u16string(u"rmslt") ? "Win32/Sality" : "Win32/Tanatos";
        // Programs that were emulated get a line, clean ones too.
        EXPECT_EQ(RunRemover(id, {u"C:\\files"}), "Log from Scourex (" + name +
                                                      ")\n\n"
                                                      "C:\\files\\a_host.exe\tCleaned\n"
                                                      "C:\\files\\b_stuck.exe\tCan't clean\n"
                                                      "C:\\files\\c_broken.exe\tCorrupt\n"
                                                      "C:\\files\\d_mingw.exe\tCleaned\n"
                                                      "C:\\files\\e_filter.sys\tDeleted\n"
                                                      "C:\\files\\f_olemdb32.dll\tDeleted\n"
                                                      "C:\\files\\g_clean\\host.exe\tOK\n"
                                                      "C:\\files\\g_clean\\mingw.exe\tOK\n"
                                                      "\n");
        EXPECT_EQ(Get("files/a_host.exe"), host);
        EXPECT_EQ(Get("files/b_stuck.exe"), keepsCall);
        EXPECT_EQ(Get("files/c_broken.exe"), faults);
        EXPECT_EQ(Get("files/d_mingw.exe"), HealedMingwHost(mingw));
        EXPECT_FALSE(Exists("files/e_filter.sys"));
        EXPECT_FALSE(Exists("files/f_olemdb32.dll"));
        EXPECT_EQ(Get("files/g_clean/host.exe"), host);
        EXPECT_EQ(Get("files/g_clean/mingw.exe"), mingw);
        EXPECT_EQ(Get("files/g_clean/mingw.dll"), mingwDll);
        EXPECT_EQ(Get("files/g_clean/driver.sys"), cleanDriver);
    }
}

}  // namespace
