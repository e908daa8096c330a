#include "tests/cpu/difftest/harness.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cpu/x87/fpu.h"
#include "tests/cpu/difftest/deviations.h"
#include "tests/cpu/difftest/host.h"
#include "tests/cpu/difftest/layout.h"
#include "tests/cpu/difftest/vector.h"

namespace difftest {
namespace {

constexpr uint64_t kComparedFlags = 0x8D5 | 0x400;  // status flags and DF
constexpr uint64_t kAllFlags = 0x8D5;
constexpr uint64_t kCf = 0x1, kAf = 0x10;
constexpr uint8_t kInt3 = 0xCC;
constexpr int kVectorBreakpoint = 3;

// The x87 rows' state blocks sit in the code page, which is not compared as
// memory; FXRSTOR [abs] and FXSAVE [abs] are 8 bytes each.
constexpr uint64_t kX87In = kCodePage + 0x200;
constexpr uint64_t kX87Out = kCodePage + 0x400;
constexpr uint32_t kX87PreludeSize = 8;
constexpr uint32_t kX87EpilogueSize = 8;
constexpr uint64_t kX87Prelude = kCodeStart - kX87PreludeSize;
// The prelude, a pair and the epilogue.
constexpr uint32_t kX87Steps = 4;

const char* const kRegisterNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                        "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

bool Ignored(const Masks& masks, uint64_t address) {
    for (int i = 0; i < masks.memoryCount; ++i) {
        if (address >= masks.memory[i].address &&
            address - masks.memory[i].address < masks.memory[i].length)
            return true;
    }
    return false;
}

// The pages a case can change or read: everything but the code page and
// the page without access.
bool Compared(uint64_t page) {
    return page != kCodePage && page != kNoAccessPage;
}

void Append(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* text, const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    *text += line;
}

// FSW bits compared: TOP, C0-C3, IE, ZE, SF, ES and B (DE, OE, UE and PE
// differ by design). Not FOP, FIP, FDP or the selectors: processors differ.
constexpr uint16_t kComparedStatus = 0x3800 | 0x4700 | 0x1 | 0x4 | 0x40 | 0x80 | 0x8000;

// Whether an 80-bit value is exactly a double: the unit holds doubles, so
// only those registers are compared.
bool ExactlyDouble(const uint8_t value[10]) {
    uint64_t bits;
    FpuExtendedToDouble(value, &bits);
    uint8_t back[10];
    FpuDoubleToExtended(bits, back);
    return std::memcmp(back, value, 10) == 0;
}

// Results of the run-time layer's maths against the processor's: both as
// doubles (the processor's cut to 52 fraction bits), within a few units in
// the last place.
constexpr uint64_t kNearUnits = 8;

bool Near(const uint8_t emulated[10], const uint8_t reference[10]) {
    uint64_t a, b;
    FpuExtendedToDouble(emulated, &a);
    // Beyond the double range nothing compares ("x87-doubles").
    if (FpuExtendedToDouble(reference, &b) == kFpuForced || a == b)
        return true;
    bool finite = (a >> 52 & 0x7FF) != 0x7FF && (b >> 52 & 0x7FF) != 0x7FF;
    return finite && (a ^ b) >> 63 == 0 && (a > b ? a - b : b - a) <= kNearUnits;
}

void CompareVector(const VectorState& e, const VectorState& r, const Masks& masks,
                   std::string* text) {
    if (e.fcw != r.fcw)
        Append(text, "    fcw: emulator %#x, reference %#x\n", e.fcw, r.fcw);
    auto compared = static_cast<uint16_t>(kComparedStatus & ~masks.statusWord);
    if ((e.fsw ^ r.fsw) & compared)
        Append(text, "    fsw: emulator %#x, reference %#x\n", e.fsw, r.fsw);
    if (!masks.tags && e.tags != r.tags)
        Append(text, "    tags: emulator %#x, reference %#x\n", e.tags, r.tags);
    unsigned top = r.fsw >> 11 & 7;
    for (unsigned i = 0; i < 8; ++i) {
        bool used = r.tags >> ((top + i) & 7) & 1;
        if ((masks.stack >> i & 1) || !used)
            continue;
        if (masks.nearStack >> i & 1
                ? Near(e.st[i], r.st[i])
                : !ExactlyDouble(r.st[i]) || !std::memcmp(e.st[i], r.st[i], 10))
            continue;
        uint64_t emulated, reference;
        std::memcpy(&emulated, e.st[i], 8);
        std::memcpy(&reference, r.st[i], 8);
        Append(text, "    st%u: emulator %04x:%016" PRIx64 ", reference %04x:%016" PRIx64 "\n", i,
               e.st[i][8] | e.st[i][9] << 8, emulated, r.st[i][8] | r.st[i][9] << 8, reference);
    }
    if (e.mxcsr != r.mxcsr)
        Append(text, "    mxcsr: emulator %#x, reference %#x\n", e.mxcsr, r.mxcsr);
    if (std::memcmp(e.xmm, r.xmm, sizeof e.xmm))
        Append(text, "    xmm registers differ\n");
}

std::string Compare(const Case& c, const Outcome& emulator, const Outcome& reference,
                    const Masks& masks, const uint8_t* emulatorMemory,
                    const uint8_t* referenceMemory, uint8_t emulatorLength) {
    std::string text;
    if (masks.everything)
        return text;
    if (!masks.vector && emulator.vector != reference.vector)
        Append(&text, "    vector: emulator %d, reference %d\n", emulator.vector, reference.vector);
    if (emulator.state.rip != reference.state.rip) {
        Append(&text, "    rip: emulator %#" PRIx64 ", reference %#" PRIx64 "\n",
               emulator.state.rip, reference.state.rip);
    }
    if (emulator.vector < 0 && emulatorLength != c.length)
        Append(&text, "    length: emulator %u, encoded %u\n", emulatorLength, c.length);
    for (int i = 0; i < 16; ++i) {
        uint64_t difference =
            (emulator.state.gpr[i] ^ reference.state.gpr[i]) & ~masks.registers[i];
        if (difference) {
            Append(&text, "    %s: emulator %#" PRIx64 ", reference %#" PRIx64 "\n",
                   kRegisterNames[i], emulator.state.gpr[i], reference.state.gpr[i]);
        }
    }
    uint64_t flags =
        (emulator.state.rflags ^ reference.state.rflags) & kComparedFlags & ~masks.flags;
    if (flags) {
        Append(
            &text,
            "    flags: emulator %#" PRIx64 ", reference %#" PRIx64 " (differ in %#" PRIx64 ")\n",
            emulator.state.rflags & kComparedFlags, reference.state.rflags & kComparedFlags, flags);
    }
    if ((c.row->options & kVectorState) && emulator.vector < 0 && reference.vector < 0)
        CompareVector(emulator.state.vector, reference.state.vector, masks, &text);
    for (uint64_t page = kRegionBase; page < kRegionBase + kRegionSize; page += kPageSize) {
        if (!Compared(page))
            continue;
        uint64_t offset = page - kRegionBase;
        if (!std::memcmp(emulatorMemory + offset, referenceMemory + offset, kPageSize))
            continue;
        for (uint64_t i = 0; i < kPageSize; ++i) {
            uint64_t at = offset + i;
            if (emulatorMemory[at] != referenceMemory[at] && !Ignored(masks, kRegionBase + at)) {
                Append(&text, "    memory at %#" PRIx64 ": emulator %02X, reference %02X\n",
                       kRegionBase + at, emulatorMemory[at], referenceMemory[at]);
                break;
            }
        }
    }
    return text;
}

}  // namespace

Harness::Harness() : emulator64_(kCpuModeLong), emulator32_(kCpuModeProtected32) {}

bool Harness::Open() {
    native_ = NativeCpu::Shared();
    if (!native_ || !reference32_.Open())
        return false;
    if (NativeCpu::GsBase() != 0) {
        // GS-prefixed cases expect GS to address the region as DS does.
        std::fprintf(stderr, "difftest: the host's GS base is not zero\n");
        return false;
    }
    ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    // AMD's reading of 66 before near branches, as this emulator's.
    ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_AMD_BRANCHES, ZYAN_TRUE);

    // The region: INT3 everywhere in the code page, a fixed pattern elsewhere.
    image_.assign(kRegionSize, 0);
    uint64_t pattern = 0x243F6A8885A308D3ull;
    for (uint64_t i = 0; i < kRegionSize; ++i) {
        pattern = pattern * 6364136223846793005ull + 1442695040888963407ull;
        image_[i] = i < kPageSize ? kInt3 : static_cast<uint8_t>(pattern >> 56);
    }
    native_->LoadImage(image_.data());
    std::memcpy(emulator64_.Memory(kRegionBase), image_.data(), image_.size());
    // As the host runs its processes (the x87 rows save MXCSR and XMM).
    emulator64_.EnableSse();
    reference_.assign(kRegionSize, 0);
    uint16_t selectors[6];
    reference32_.Selectors(selectors);
    emulator32_.SetSelectors(selectors);
    NativeCpu::Selectors(selectors);
    emulator64_.SetSelectors(selectors);
    features_ = HostFeatures();
    skipped_.assign(Deviations().size(), 0);
    adjusted_.assign(Deviations().size(), 0);
    return true;
}

bool Harness::Selected(const Row& row) const {
    return filter_.empty() || row.name.compare(0, filter_.size(), filter_) == 0;
}

void Harness::LoadRegion(uint8_t* memory, const Case& c) {
    for (uint64_t page = kRegionBase; page < kRegionBase + kRegionSize; page += kPageSize) {
        PageRights rights = RightsOf(page);
        if (rights == PageRights::ReadWrite || rights == PageRights::ReadWriteExecute) {
            uint64_t offset = page - kRegionBase;
            std::memcpy(memory + offset, image_.data() + offset, kPageSize);
        }
    }
    std::memcpy(memory + (kCodeStart - kRegionBase), c.bytes, c.length);
    if (c.valueBytes)
        std::memcpy(memory + (c.valueAddress - kRegionBase), c.value, c.valueBytes);
    if (c.row->options & kVectorState) {
        // FXRSTOR of the case's state just before its bytes, FXSAVE after
        // them, then the page's INT3.
        std::vector<uint8_t> code;
        EmitFxState(code, false, kX87In);
        EmitFxState(code, true, kX87Out);
        std::memcpy(memory + (kX87Prelude - kRegionBase), code.data(), kX87PreludeSize);
        std::memcpy(memory + (kCodeStart + c.length - kRegionBase), code.data() + kX87PreludeSize,
                    code.size() - kX87PreludeSize);
        PutFxImage(c.in.vector, memory + (kX87In - kRegionBase));
        std::memset(memory + (kX87Out - kRegionBase), 0, kFxImageSize);
    }
}

namespace {

// A case that ran up to the INT3 after the epilogue: the vector state the
// epilogue saved; the emulator's stop at that INT3 counts as completion.
void TakeX87State(const Case& c, const uint8_t* memory, Outcome* outcome) {
    uint64_t end = kCodeStart + c.length + kX87EpilogueSize;
    if (outcome->vector == kVectorBreakpoint &&
        (outcome->state.rip == end || outcome->state.rip == end + 1)) {
        outcome->vector = -1;
        outcome->state.rip = end;
    }
    if (outcome->vector < 0 && outcome->state.rip == end)
        outcome->state.vector = GetFxImage(memory + (kX87Out - kRegionBase));
}

}  // namespace

// Whether [address, address + size) can only reach the region, its guard
// bands, or addresses that always fault (non-canonical, the kernel's half).
bool Contained(uint64_t address, uint64_t size) {
    uint64_t top = address + size;
    if (top >= address && address >= kRegionBase - kGuardBand &&
        top <= kRegionBase + kRegionSize + kGuardBand)
        return true;
    bool canonical = static_cast<uint64_t>(static_cast<int64_t>(address << 16) >> 16) == address;
    return !canonical || address >= 0xFFFF800000000000ull;
}

uint64_t AddressMask(const ZydisDecodedInstruction& instruction) {
    return instruction.address_width == 64 ? ~0ull : (1ull << instruction.address_width) - 1;
}

// How far BT, BTS, BTR and BTC with a register bit offset move their memory
// operand: by whole operands, floor(offset / bits) of them.
uint64_t BitOffsetMove(const ZydisDecodedInstruction& instruction,
                       const ZydisDecodedOperand* operands, const ZydisRegisterContext& registers) {
    switch (instruction.mnemonic) {
        case ZYDIS_MNEMONIC_BT:
        case ZYDIS_MNEMONIC_BTS:
        case ZYDIS_MNEMONIC_BTR:
        case ZYDIS_MNEMONIC_BTC:
            break;
        default:
            return 0;
    }
    if (operands[0].type != ZYDIS_OPERAND_TYPE_MEMORY ||
        operands[1].type != ZYDIS_OPERAND_TYPE_REGISTER)
        return 0;
    unsigned bits = operands[0].size;
    uint64_t value = registers.values[operands[1].reg.value];
    auto offset = static_cast<int64_t>(value << (64 - bits)) >> (64 - bits);
    int64_t operandsMoved = offset >= 0 ? offset / bits : -((-(offset + 1)) / bits) - 1;
    return static_cast<uint64_t>(operandsMoved) * (bits / 8);
}

// Before anything runs natively an independent decoder reads the bytes:
// nothing that leaves the process (SYSCALL, SYSENTER, INT n), no memory
// outside the region, no string instruction with a long count; and a case's
// memory operand must land where the case put it.
bool Harness::SafeNatively(const Case& c, const char** why) {
    constexpr uint64_t kMaxRepeat = 1024;
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder_, c.bytes, c.length, &instruction, operands)))
        return true;  // the processor refuses it too
    switch (instruction.mnemonic) {
        case ZYDIS_MNEMONIC_SYSCALL:
        case ZYDIS_MNEMONIC_SYSENTER:
        case ZYDIS_MNEMONIC_INT:
            *why = "it would leave the process";
            return false;
        default:
            break;
    }
    ZydisRegisterContext registers = {};
    for (int i = 0; i < 16; ++i) {
        registers.values[ZYDIS_REGISTER_RAX + i] = c.in.gpr[i];
        registers.values[ZYDIS_REGISTER_EAX + i] = c.in.gpr[i] & 0xFFFFFFFF;
        registers.values[ZYDIS_REGISTER_AX + i] = c.in.gpr[i] & 0xFFFF;
    }
    uint64_t repeat = 1;
    if (instruction.attributes &
        (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) {
        unsigned bits = instruction.address_width;
        repeat = c.in.gpr[1] & (bits == 64 ? ~0ull : (1ull << bits) - 1);
        if (repeat > kMaxRepeat) {
            *why = "its count is too long";
            return false;
        }
    }
    for (unsigned i = 0; i < instruction.operand_count; ++i) {
        const ZydisDecodedOperand& operand = operands[i];
        if (operand.type != ZYDIS_OPERAND_TYPE_MEMORY || operand.mem.type != ZYDIS_MEMOP_TYPE_MEM)
            continue;
        bool stack =
            operand.visibility == ZYDIS_OPERAND_VISIBILITY_HIDDEN &&
            (operand.mem.base == ZYDIS_REGISTER_RSP || operand.mem.base == ZYDIS_REGISTER_ESP ||
             operand.mem.base == ZYDIS_REGISTER_SP);
        if (stack) {
            // Pushes and pops stay near RSP: inside the bands when RSP is.
            if (!Contained(c.in.gpr[4], 1)) {
                *why = "its stack is outside the region";
                return false;
            }
            continue;
        }
        ZyanU64 address = 0;
        if (ZYAN_FAILED(ZydisCalcAbsoluteAddressEx(&instruction, &operand, c.in.rip, &registers,
                                                   &address))) {
            *why = "its operand address cannot be computed";
            return false;
        }
        uint64_t size = (operand.size / 8 ? operand.size / 8 : 1) * repeat;
        if (!Contained(address - (repeat > 1 ? size : 0), repeat > 1 ? 2 * size : size)) {
            *why = "an operand lies outside the region";
            return false;
        }
        if (c.memory && operand.visibility != ZYDIS_OPERAND_VISIBILITY_HIDDEN &&
            address != c.operandAddress) {
            *why = "the operand address is not the one the case chose";
            return false;
        }
        uint64_t moved = BitOffsetMove(instruction, operands, registers);
        if (moved && !Contained((address + moved) & AddressMask(instruction), size)) {
            *why = "its bit offset reaches outside the region";
            return false;
        }
    }
    return true;
}

bool Harness::Run(const Case& c) {
    const char* why = nullptr;
    if (c.mode == kMode64 && !SafeNatively(c, &why)) {
        ++failed_;
        std::printf("FAIL (not run natively: %s) %s\n", why, c.Describe().c_str());
        return false;
    }
    Outcome reference, emulated;
    const uint8_t* referenceMemory;
    uint8_t* emulatorMemory;
    uint8_t length;
    if (c.mode == kMode64) {
        MachineState in = c.in;
        if (c.row->options & kVectorState)
            in.rip = kX87Prelude;
        LoadRegion(NativeCpu::Memory(kRegionBase), c);
        reference = native_->Run(in, c.variants & kVarSegment);
        referenceMemory = NativeCpu::Memory(kRegionBase);
        emulated = Emulate(c, &length);
        emulatorMemory = emulator64_.Memory(kRegionBase);
        if (c.row->options & kVectorState)
            TakeX87State(c, referenceMemory, &reference);
    } else {
        std::memcpy(reference_.data(), image_.data(), image_.size());
        LoadRegion(reference_.data(), c);
        reference32_.Load(reference_.data());
        bool repeated = c.row->prefix == 0xF2 || c.row->prefix == 0xF3;
        reference = reference32_.Run(c.in, repeated ? c.length : 0);
        for (uint64_t page = kRegionBase; page < kRegionBase + kRegionSize; page += kPageSize) {
            if (Compared(page))
                reference32_.Read(page, reference_.data() + (page - kRegionBase), kPageSize);
        }
        referenceMemory = reference_.data();
        emulatorMemory = emulator32_.Memory(kRegionBase);
        std::memcpy(emulatorMemory, image_.data(), image_.size());
        LoadRegion(emulatorMemory, c);
        emulated = emulator32_.Run(c.in);
        length = emulator32_.Context().length;
    }
    return Judge(c, emulated, reference, emulatorMemory, referenceMemory, length);
}

bool Harness::RunAgainst(const Case& c, const Outcome& reference) {
    std::memcpy(reference_.data(), image_.data(), image_.size());
    LoadRegion(reference_.data(), c);
    uint8_t length;
    Outcome emulated = Emulate(c, &length);
    return Judge(c, emulated, reference, emulator64_.Memory(kRegionBase), reference_.data(),
                 length);
}

Outcome Harness::Emulate(const Case& c) {
    uint8_t length;
    return Emulate(c, &length);
}

// The x87 rows run from the prelude up to the INT3 after the epilogue.
Outcome Harness::Emulate(const Case& c, uint8_t* length) {
    MachineState in = c.in;
    uint32_t limit = 1;
    if (c.row->options & kVectorState) {
        in.rip = kX87Prelude;
        limit = kX87Steps;
    }
    uint8_t* memory = emulator64_.Memory(kRegionBase);
    LoadRegion(memory, c);
    Outcome emulated = emulator64_.Run(in, limit);
    *length = emulator64_.Context().length;
    if (c.row->options & kVectorState) {
        TakeX87State(c, memory, &emulated);
        *length = c.length;  // a sequence: the end RIP tells
    }
    return emulated;
}

bool Harness::Judge(const Case& c, const Outcome& emulated, Outcome reference,
                    const uint8_t* emulatorMemory, const uint8_t* referenceMemory, uint8_t length) {
    Masks masks;
    masks.flags = c.row->undefinedFlags;
    if (c.row->undefined)
        c.row->undefined(c, masks);
    // The deviations of the x87 rows read the memory operand: where the case
    // did not place it, it is the region's pattern.
    Case known = c;
    if ((c.row->options & kVectorState) && c.memory && !c.valueBytes &&
        c.operandAddress >= kRegionBase &&
        c.operandAddress + c.operandBytes <= kRegionBase + kRegionSize &&
        c.operandBytes <= sizeof known.value) {
        known.valueAddress = c.operandAddress;
        known.valueBytes = c.operandBytes;
        std::memcpy(known.value, image_.data() + (c.operandAddress - kRegionBase), c.operandBytes);
    }
    const std::vector<Deviation>& deviations = Deviations();
    for (size_t i = 0; i < deviations.size(); ++i) {
        if (deviations[i].covers && deviations[i].covers(known, reference)) {
            bool compared = !masks.everything;
            deviations[i].adjust(known, reference, masks);
            if (compared && masks.everything)
                ++skipped_[i];
            else
                ++adjusted_[i];
        }
    }
    std::string differences =
        Compare(c, emulated, reference, masks, emulatorMemory, referenceMemory, length);
    if (differences.empty()) {
        ++passed_;
        return true;
    }
    if (failed_++ < reportLimit_)
        std::printf("FAIL %s\n%s", c.Describe().c_str(), differences.c_str());
    return false;
}

void Harness::Build(const Row& row, uint8_t mode, const Choice& choice) {
    Choice salted = choice;
    salted.salt = ++salt_;
    Case c;
    if (BuildCase(row, mode, salted, &c))
        Run(c);
}

void Harness::RunFixed() {
    static const uint16_t kMainVariants[] = {0, kVarOperandSize, kVarRexW};
    static const uint16_t kMoreVariants[] = {kVarRex, kVarRex | kVarOperandSize, kVarSegment,
                                             kVarAddressSize, kVarLock};
    for (const Row& row : Rows()) {
        if (!Selected(row) || !Runnable(row))
            continue;
        for (uint8_t mode : {kMode64, kMode32}) {
            if (!(row.modes & mode))
                continue;
            auto usable = [&](uint16_t variants) {
                return (variants & ~row.variants) == 0 &&
                       (mode == kMode64 || !(variants & (kVarRex | kVarRexW)));
            };
            std::vector<bool> forms;
            if (row.operands != Operands::ModRmMemory)
                forms.push_back(false);
            if (row.operands != Operands::None)
                forms.push_back(true);
            bool placed = row.operands != Operands::None || row.stack != Stack::None ||
                          row.immediate == Immediate::Offset || (row.options & kOwnTargets);

            for (uint16_t variants : kMainVariants) {
                if (!usable(variants))
                    continue;
                const std::vector<uint64_t>& edges = EdgeValues(OperandWidth(row, mode, variants));
                for (bool memory : forms) {
                    Choice choice;
                    choice.variants = variants;
                    choice.memory = memory;
                    if (row.options & kEveryFirstByte) {
                        for (uint64_t first = 0; first < 256; ++first) {
                            for (uint64_t flags : {uint64_t{0}, kCf, kAf, kCf | kAf}) {
                                choice.first = first;
                                choice.flags = flags;
                                Build(row, mode, choice);
                            }
                        }
                        continue;
                    }
                    if (row.options & kEveryCondition) {
                        for (uint64_t bits = 0; bits < 32; ++bits) {
                            for (int repeat = 0; repeat < 2; ++repeat) {
                                choice.flags = (bits & 1) | (bits & 2) << 1 | (bits & 4) << 4 |
                                               (bits & 8) << 4 | (bits & 16) << 7 |
                                               (repeat ? kAf : 0);
                                Build(row, mode, choice);
                            }
                        }
                        continue;
                    }
                    for (size_t i = 0; i < edges.size(); ++i) {
                        for (size_t j = 0; j < edges.size(); ++j) {
                            for (uint64_t flags : {uint64_t{0}, kAllFlags}) {
                                choice.first = edges[i];
                                choice.second = edges[j];
                                choice.flags = flags;
                                choice.target =
                                    (i + j) % 4 == 3 ? Target::DataCrossing : Target::Data;
                                Build(row, mode, choice);
                            }
                        }
                    }
                }
            }
            for (uint16_t variants : kMoreVariants) {
                if (!usable(variants))
                    continue;
                const std::vector<uint64_t>& edges = EdgeValues(OperandWidth(row, mode, variants));
                for (bool memory : forms) {
                    for (size_t i = 0; i < edges.size(); ++i) {
                        Choice choice;
                        choice.variants = variants;
                        choice.memory = memory;
                        choice.first = edges[i];
                        choice.second = edges[(i * 3 + 1) % edges.size()];
                        choice.flags = i % 2 ? kAllFlags : 0;
                        choice.target = i % 4 == 3 ? Target::DataCrossing : Target::Data;
                        Build(row, mode, choice);
                    }
                }
            }
            if (!placed)
                continue;
            // Operands that fault, or cross into pages with other rights.
            for (int t = static_cast<int>(Target::ReadOnly); t < static_cast<int>(Target::Count);
                 ++t) {
                for (uint16_t variants : kMainVariants) {
                    if (!usable(variants))
                        continue;
                    const std::vector<uint64_t>& edges =
                        EdgeValues(OperandWidth(row, mode, variants));
                    for (size_t i = 0; i < 4; ++i) {
                        Choice choice;
                        choice.variants = variants;
                        choice.memory = row.operands != Operands::None;
                        choice.target = static_cast<Target>(t);
                        choice.first = edges[i * 2];
                        choice.second = edges[i * 2 + 1];
                        choice.flags = i % 2 ? kAllFlags : 0;
                        Build(row, mode, choice);
                    }
                }
            }
        }
    }
}

void Harness::RunRandom(uint64_t count, uint64_t seed) {
    std::vector<const Row*> rows;
    for (const Row& row : Rows()) {
        if (Selected(row) && Runnable(row))
            rows.push_back(&row);
    }
    if (rows.empty())
        return;
    uint64_t state = seed;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 11 ^ state << 53;
    };
    for (uint64_t done = 0; done < count;) {
        const Row& row = *rows[next() % rows.size()];
        uint8_t mode =
            row.modes == (kMode64 | kMode32) ? (next() % 2 ? kMode64 : kMode32) : row.modes;
        Choice choice;
        for (uint16_t bit = 1; bit <= kVarLock; bit <<= 1) {
            if ((row.variants & bit) && next() % 4 == 0)
                choice.variants |= bit;
        }
        choice.memory = row.operands == Operands::ModRmMemory ||
                        (row.operands == Operands::ModRm && next() % 2);
        choice.target = next() % 3 ? (next() % 2 ? Target::Data : Target::DataCrossing)
                                   : static_cast<Target>(next() % static_cast<int>(Target::Count));
        unsigned width = OperandWidth(row, mode, choice.variants);
        const std::vector<uint64_t>& edges = EdgeValues(width);
        choice.first = next() % 2 ? edges[next() % edges.size()] : next();
        choice.second = next() % 2 ? edges[next() % edges.size()] : next();
        choice.flags = next();
        choice.salt = next();
        Case c;
        if (!BuildCase(row, mode, choice, &c))
            continue;
        Run(c);
        ++done;
    }
}

uint64_t Harness::Skipped(const char* tag) const {
    const Deviation* deviation = FindDeviation(tag);
    return deviation ? skipped_[deviation - Deviations().data()] : 0;
}

uint64_t Harness::Adjusted(const char* tag) const {
    const Deviation* deviation = FindDeviation(tag);
    return deviation ? adjusted_[deviation - Deviations().data()] : 0;
}

void Harness::PrintSummary() const {
    const std::vector<Deviation>& deviations = Deviations();
    for (size_t i = 0; i < deviations.size(); ++i) {
        if (deviations[i].covers) {
            std::printf("deviation %s: %" PRIu64 " skipped, %" PRIu64 " adjusted\n",
                        deviations[i].tag, skipped_[i], adjusted_[i]);
        }
    }
    for (const Row& row : Rows()) {
        if (Selected(row) && !Runnable(row)) {
            std::printf("not run: %s, which needs %s (this processor lacks it)\n", row.name.c_str(),
                        HostFeatureNames(row.needs & ~features_).c_str());
        }
    }
    std::printf("%" PRIu64 " passed, %" PRIu64 " failed\n", passed_, failed_);
}

}  // namespace difftest
