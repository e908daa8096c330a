// Emulated instructions per second of the processor on the flat test machine
// (code-page cache on, its stop callback letting the plain instructions before
// the limit pass unreported, as the machine's dispatcher does),
// beside an outside emulator running the same guest code with no hooks and
// with a hook on every instruction. Each program is hand-encoded 32-bit code
// ending in HLT; every run is checked against results computed on the host, so
// a broken loop cannot pass for a fast one. The ratios are printed at the end.
//
// The processor runs through its decode cache; one program rewrites its own
// code as it runs. A repeatable figure beside the times: tools/bench-cpu-cost
// counts host instructions per emulated instruction under callgrind.
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cpu/support/flat_machine.h"

namespace {

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kData = 0x200000;
constexpr uint32_t kOther = 0x300000;      // destination of copies, CRC table
constexpr uint32_t kConstants = 0x380000;  // SSE and x87 factors
constexpr uint32_t kArena = 0x400000;
constexpr uint64_t kCr4Osfxsr = 1ull << 9;

struct Block {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// A guest program, the memory it starts from and what it must leave.
struct Program {
    std::string name;
    std::vector<uint8_t> code;  // at kCode, HLT last
    std::vector<Block> input;   // written before every run
    std::vector<Block> output;  // compared after every run
    std::optional<uint32_t> eax;
    uint64_t instructions;  // up to the HLT, which is not counted
    // Calls of the outside emulator's code hook: a REP instruction is seen
    // once more when it finds its counter at zero.
    uint64_t hookCalls;
    bool sse = false;  // CR4.OSFXSR set in both engines
};

void Append(std::vector<uint8_t>* code, std::initializer_list<uint8_t> bytes) {
    code->insert(code->end(), bytes);
}

void AppendDword(std::vector<uint8_t>* code, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        code->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// MOV r32, imm32 (B8+r) for each register and value in turn.
std::vector<uint8_t> Movs(std::initializer_list<std::pair<uint8_t, uint32_t>> moves) {
    std::vector<uint8_t> code;
    for (auto [reg, value] : moves) {
        code.push_back(static_cast<uint8_t>(0xB8 + reg));
        AppendDword(&code, value);
    }
    return code;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed;
    for (uint8_t& byte : bytes) {
        x = x * 1103515245 + 12345;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

std::vector<uint8_t> Dwords(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// mov esi,data; mov ecx,n; mov al,5Ah; l: xor [esi],al; add al,7; inc esi;
// dec ecx; jnz l.
Program Decryptor(uint32_t n) {
    Program p{"Decryptor", Movs({{kCpuRsi, kData}, {kCpuRcx, n}})};
    Append(&p.code, {0xB0, 0x5A, 0x30, 0x06, 0x04, 0x07, 0x46, 0x49, 0x75, 0xF8, 0xF4});
    std::vector<uint8_t> data = Pattern(n, 1);
    std::vector<uint8_t> plain = data;
    uint8_t key = 0x5A;
    for (uint8_t& byte : plain) {
        byte ^= key;
        key = static_cast<uint8_t>(key + 7);
    }
    p.input = {{kData, data}};
    p.output = {{kData, plain}};
    p.instructions = 3 + 5ull * n;
    return p;
}

// Layers of its own code, each decrypting the next: stage k (mov esi,
// next; mov ecx, 64; mov al, key; then the decryptor's loop) undoes its
// XOR stream on the 64 bytes after itself and runs on into them, so every
// stage's code has been rewritten by the stages before it. NOPs and the HLT
// end the program.
Program SelfDecryptor(uint32_t stages) {
    constexpr uint32_t kStage = 20, kBlock = 64;
    std::vector<uint8_t> plain;
    for (uint32_t k = 0; k < stages; ++k) {
        uint32_t next = kCode + kStage * (k + 1);
        std::vector<uint8_t> stage = Movs({{kCpuRsi, next}, {kCpuRcx, kBlock}});
        Append(&stage, {0xB0, static_cast<uint8_t>(0x5A + 13 * k), 0x30, 0x06, 0x04, 0x07, 0x46,
                        0x49, 0x75, 0xF8});
        plain.insert(plain.end(), stage.begin(), stage.end());
    }
    plain.resize(plain.size() + kBlock - 1, 0x90);
    plain.push_back(0xF4);
    // Each byte carries the streams of every stage that decrypts it.
    std::vector<uint8_t> code = plain;
    for (uint32_t k = 0; k < stages; ++k) {
        auto key = static_cast<uint8_t>(0x5A + 13 * k);
        for (uint32_t i = 0; i < kBlock; ++i) {
            code[kStage * (k + 1) + i] ^= key;
            key = static_cast<uint8_t>(key + 7);
        }
    }
    Program p{"SelfDecryptor", code};
    p.input = {{kCode, code}};
    p.output = {{kCode, plain}};
    p.instructions = stages * (3 + 5ull * kBlock) + kBlock - 1;
    return p;
}

constexpr uint32_t kCrcPolynomial = 0xEDB88320;

// The reflected CRC-32 a bit at a time; `xors` counts the bits that took the
// polynomial (the branchy program runs one more instruction for each).
uint32_t HostCrc32(const std::vector<uint8_t>& data, uint64_t* xors) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            bool carry = crc & 1;
            crc >>= 1;
            if (carry) {
                crc ^= kCrcPolynomial;
                ++*xors;
            }
        }
    }
    return ~crc;
}

// Bit at a time: mov eax,-1; mov esi,data; mov ecx,n; b: xor al,[esi]; inc
// esi; mov dl,8; c: shr eax,1; jnc s; xor eax,poly; s: dec dl; jnz c; dec
// ecx; jnz b; not eax.
Program Crc32Bitwise(uint32_t n) {
    Program p{"Crc32Bitwise", Movs({{kCpuRax, 0xFFFFFFFF}, {kCpuRsi, kData}, {kCpuRcx, n}})};
    Append(&p.code, {0x32, 0x06, 0x46, 0xB2, 0x08, 0xD1, 0xE8, 0x73, 0x05, 0x35});
    AppendDword(&p.code, kCrcPolynomial);
    Append(&p.code, {0xFE, 0xCA, 0x75, 0xF3, 0x49, 0x75, 0xEB, 0xF7, 0xD0, 0xF4});
    std::vector<uint8_t> data = Pattern(n, 2);
    uint64_t xors = 0;
    p.eax = HostCrc32(data, &xors);
    p.input = {{kData, data}};
    p.instructions = 3 + 5ull * n + 4ull * 8 * n + xors + 1;
    return p;
}

// A byte at a time through a 256-entry table: mov eax,-1; mov esi,data; mov
// ecx,n; l: mov ebx,eax; xor bl,[esi]; and ebx,0FFh; shr eax,8; xor
// eax,[ebx*4+table]; inc esi; dec ecx; jnz l; not eax.
Program Crc32Table(uint32_t n) {
    Program p{"Crc32Table", Movs({{kCpuRax, 0xFFFFFFFF}, {kCpuRsi, kData}, {kCpuRcx, n}})};
    Append(&p.code, {0x89, 0xC3, 0x32, 0x1E, 0x81, 0xE3, 0xFF, 0x00, 0x00, 0x00, 0xC1, 0xE8, 0x08,
                     0x33, 0x04, 0x9D});
    AppendDword(&p.code, kOther);
    Append(&p.code, {0x46, 0x49, 0x75, 0xE8, 0xF7, 0xD0, 0xF4});
    std::vector<uint32_t> table(256);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ kCrcPolynomial : crc >> 1;
        table[i] = crc;
    }
    std::vector<uint8_t> data = Pattern(n, 3);
    uint64_t xors = 0;
    p.eax = HostCrc32(data, &xors);
    p.input = {{kData, data}, {kOther, Dwords(table)}};
    p.instructions = 3 + 8ull * n + 1;
    return p;
}

// mov esi,data; mov edi,other; mov ecx,n; rep movsb.
Program RepMovsb(uint32_t n) {
    Program p{"RepMovsb", Movs({{kCpuRsi, kData}, {kCpuRdi, kOther}, {kCpuRcx, n}})};
    Append(&p.code, {0xF3, 0xA4, 0xF4});
    std::vector<uint8_t> data = Pattern(n, 4);
    p.input = {{kData, data}, {kOther, std::vector<uint8_t>(n)}};
    p.output = {{kOther, data}};
    p.instructions = 3 + uint64_t{n};
    p.hookCalls = p.instructions + 1;
    return p;
}

// mov edi,other; mov ecx,n; mov eax,value; rep stosd.
Program RepStosd(uint32_t n) {
    constexpr uint32_t kValue = 0xC0DE5EED;
    Program p{"RepStosd", Movs({{kCpuRdi, kOther}, {kCpuRcx, n}, {kCpuRax, kValue}})};
    Append(&p.code, {0xF3, 0xAB, 0xF4});
    p.input = {{kOther, std::vector<uint8_t>(4ull * n)}};
    p.output = {{kOther, Dwords(std::vector<uint32_t>(n, kValue))}};
    p.instructions = 3 + uint64_t{n};
    p.hookCalls = p.instructions + 1;
    return p;
}

// mov esi,data; mov ecx,n; mov eax,value; l: add [esi],eax; not dword [esi];
// add esi,4; dec ecx; jnz l.
Program ReadModifyWrite(uint32_t n) {
    constexpr uint32_t kValue = 0x01234567;
    Program p{"ReadModifyWrite", Movs({{kCpuRsi, kData}, {kCpuRcx, n}, {kCpuRax, kValue}})};
    Append(&p.code, {0x01, 0x06, 0xF7, 0x16, 0x83, 0xC6, 0x04, 0x49, 0x75, 0xF6, 0xF4});
    std::vector<uint8_t> data = Pattern(4ull * n, 5);
    std::vector<uint32_t> words(n);
    std::memcpy(words.data(), data.data(), data.size());
    for (uint32_t& word : words)
        word = ~(word + kValue);
    p.input = {{kData, data}};
    p.output = {{kData, Dwords(words)}};
    p.instructions = 3 + 5ull * n;
    return p;
}

// Floats and doubles whose products and sums are exact: small integers
// times 2, plus 0.5.
template <typename T>
std::vector<T> ExactValues(size_t n) {
    std::vector<T> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = static_cast<T>(static_cast<int>(i % 2001) - 1000);
    return values;
}

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

template <typename T>
Block SseInput(size_t n, std::vector<uint8_t>* expected) {
    std::vector<T> values = ExactValues<T>(n);
    std::vector<T> results(n);
    for (size_t i = 0; i < n; ++i)
        results[i] = values[i] * 2 + static_cast<T>(0.5);
    *expected = Bytes(results);
    return {kData, Bytes(values)};
}

// Packed singles: mov esi,data; mov edi,other; mov ecx,n/4; movups
// xmm1,[factors]; movups xmm2,[addends]; l: movups xmm0,[esi]; mulps
// xmm0,xmm1; addps xmm0,xmm2; movaps [edi],xmm0; add esi,16; add edi,16; dec
// ecx; jnz l.
Program SsePacked(uint32_t n) {
    Program p{"SsePacked", Movs({{kCpuRsi, kData}, {kCpuRdi, kOther}, {kCpuRcx, n / 4}})};
    Append(&p.code, {0x0F, 0x10, 0x0D});
    AppendDword(&p.code, kConstants);
    Append(&p.code, {0x0F, 0x10, 0x15});
    AppendDword(&p.code, kConstants + 16);
    Append(&p.code, {0x0F, 0x10, 0x06, 0x0F, 0x59, 0xC1, 0x0F, 0x58, 0xC2, 0x0F, 0x29,
                     0x07, 0x83, 0xC6, 0x10, 0x83, 0xC7, 0x10, 0x49, 0x75, 0xEB, 0xF4});
    std::vector<uint8_t> expected;
    p.input = {SseInput<float>(n, &expected),
               {kOther, std::vector<uint8_t>(4ull * n)},
               {kConstants, Bytes(std::vector<float>{2, 2, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f})}};
    p.output = {{kOther, expected}};
    p.instructions = 5 + 8ull * (n / 4);
    p.sse = true;
    return p;
}

// Scalar doubles through the F2 forms: the same with movsd, mulsd, addsd.
Program SseScalar(uint32_t n) {
    Program p{"SseScalar", Movs({{kCpuRsi, kData}, {kCpuRdi, kOther}, {kCpuRcx, n}})};
    Append(&p.code, {0xF2, 0x0F, 0x10, 0x0D});
    AppendDword(&p.code, kConstants);
    Append(&p.code, {0xF2, 0x0F, 0x10, 0x15});
    AppendDword(&p.code, kConstants + 8);
    Append(&p.code, {0xF2, 0x0F, 0x10, 0x06, 0xF2, 0x0F, 0x59, 0xC1, 0xF2, 0x0F, 0x58, 0xC2, 0xF2,
                     0x0F, 0x11, 0x07, 0x83, 0xC6, 0x08, 0x83, 0xC7, 0x08, 0x49, 0x75, 0xE7, 0xF4});
    std::vector<uint8_t> expected;
    p.input = {SseInput<double>(n, &expected),
               {kOther, std::vector<uint8_t>(8ull * n)},
               {kConstants, Bytes(std::vector<double>{2, 0.5})}};
    p.output = {{kOther, expected}};
    p.instructions = 5 + 8ull * n;
    p.sse = true;
    return p;
}

// The decryptor with packed bytes: each block XORed with the key, the key
// then stepped bytewise (PADDB), `block` bytes at a time.
std::vector<uint8_t> PackedDecrypt(const std::vector<uint8_t>& data, size_t block,
                                   std::vector<uint8_t> key, const std::vector<uint8_t>& step) {
    std::vector<uint8_t> plain = data;
    for (size_t at = 0; at < plain.size(); at += block) {
        for (size_t k = 0; k < block; ++k) {
            plain[at + k] ^= key[k];
            key[k] = static_cast<uint8_t>(key[k] + step[k]);
        }
    }
    return plain;
}

// mov esi,data; mov ecx,n/16; movdqu xmm1,[key]; movdqu xmm2,[step]; l:
// movdqa xmm0,[esi]; pxor xmm0,xmm1; paddb xmm1,xmm2; movdqa [esi],xmm0; add
// esi,16; dec ecx; jnz l.
Program Sse2Decryptor(uint32_t n) {
    Program p{"Sse2Decryptor", Movs({{kCpuRsi, kData}, {kCpuRcx, n / 16}})};
    Append(&p.code, {0xF3, 0x0F, 0x6F, 0x0D});
    AppendDword(&p.code, kConstants);
    Append(&p.code, {0xF3, 0x0F, 0x6F, 0x15});
    AppendDword(&p.code, kConstants + 16);
    Append(&p.code, {0x66, 0x0F, 0x6F, 0x06, 0x66, 0x0F, 0xEF, 0xC1, 0x66, 0x0F, 0xFC, 0xCA,
                     0x66, 0x0F, 0x7F, 0x06, 0x83, 0xC6, 0x10, 0x49, 0x75, 0xEA, 0xF4});
    std::vector<uint8_t> data = Pattern(n, 6), constants = Pattern(32, 7);
    std::vector<uint8_t> key(constants.begin(), constants.begin() + 16);
    std::vector<uint8_t> step(constants.begin() + 16, constants.end());
    p.input = {{kData, data}, {kConstants, constants}};
    p.output = {{kData, PackedDecrypt(data, 16, key, step)}};
    p.instructions = 4 + 7ull * (n / 16);
    p.sse = true;
    return p;
}

// The same with MMX registers, 8 bytes at a time, and EMMS after the loop.
Program MmxDecryptor(uint32_t n) {
    Program p{"MmxDecryptor", Movs({{kCpuRsi, kData}, {kCpuRcx, n / 8}})};
    Append(&p.code, {0x0F, 0x6F, 0x0D});
    AppendDword(&p.code, kConstants);
    Append(&p.code, {0x0F, 0x6F, 0x15});
    AppendDword(&p.code, kConstants + 8);
    Append(&p.code, {0x0F, 0x6F, 0x06, 0x0F, 0xEF, 0xC1, 0x0F, 0xFC, 0xCA, 0x0F, 0x7F,
                     0x06, 0x83, 0xC6, 0x08, 0x49, 0x75, 0xEE, 0x0F, 0x77, 0xF4});
    std::vector<uint8_t> data = Pattern(n, 8), constants = Pattern(16, 9);
    std::vector<uint8_t> key(constants.begin(), constants.begin() + 8);
    std::vector<uint8_t> step(constants.begin() + 8, constants.end());
    p.input = {{kData, data}, {kConstants, constants}};
    p.output = {{kData, PackedDecrypt(data, 8, key, step)}};
    p.instructions = 4 + 7ull * (n / 8) + 1;
    p.sse = true;
    return p;
}

// fninit; mov esi,data; mov edi,other; mov ecx,n; l: fild qword [esi];
// fistp qword [edi]; add esi,8; add edi,8; dec ecx; jnz l. The integers lie
// beyond 2^53, so only the x87 unit's exact copies bring them over whole.
Program X87Copy(uint32_t n) {
    Program p{"X87Copy", {0xDB, 0xE3}};
    std::vector<uint8_t> movs = Movs({{kCpuRsi, kData}, {kCpuRdi, kOther}, {kCpuRcx, n}});
    p.code.insert(p.code.end(), movs.begin(), movs.end());
    Append(&p.code,
           {0xDF, 0x2E, 0xDF, 0x3F, 0x83, 0xC6, 0x08, 0x83, 0xC7, 0x08, 0x49, 0x75, 0xF3, 0xF4});
    std::vector<uint8_t> data = Pattern(8ull * n, 6);
    for (size_t i = 7; i < data.size(); i += 8)
        data[i] |= 0x40;  // at least 2^62 in magnitude
    p.input = {{kData, data}, {kOther, std::vector<uint8_t>(data.size())}};
    p.output = {{kOther, data}};
    p.instructions = 4 + 6ull * n;
    return p;
}

// fninit; mov esi,data; mov edi,other; mov ecx,n; fld qword [a]; l: fld
// qword [esi]; fmul st(0),st(1); fadd qword [b]; fstp qword [edi]; add esi,8;
// add edi,8; dec ecx; jnz l: a*x+b over doubles, every result exact.
Program X87Affine(uint32_t n) {
    Program p{"X87Affine", {0xDB, 0xE3}};
    std::vector<uint8_t> movs = Movs({{kCpuRsi, kData}, {kCpuRdi, kOther}, {kCpuRcx, n}});
    p.code.insert(p.code.end(), movs.begin(), movs.end());
    Append(&p.code, {0xDD, 0x05});
    AppendDword(&p.code, kConstants);
    Append(&p.code, {0xDD, 0x06, 0xD8, 0xC9, 0xDC, 0x05});
    AppendDword(&p.code, kConstants + 8);
    Append(&p.code, {0xDD, 0x1F, 0x83, 0xC6, 0x08, 0x83, 0xC7, 0x08, 0x49, 0x75, 0xEB, 0xF4});
    std::vector<uint8_t> expected;
    p.input = {SseInput<double>(n, &expected),
               {kOther, std::vector<uint8_t>(8ull * n)},
               {kConstants, Bytes(std::vector<double>{2, 0.5})}};
    p.output = {{kOther, expected}};
    p.instructions = 5 + 8ull * n;
    return p;
}

constexpr uint32_t kElements = 1 << 16;

const std::vector<Program>& Programs() {
    static const std::vector<Program> programs = [] {
        std::vector<Program> all = {
            Decryptor(kElements),       SelfDecryptor(kElements / 64), Crc32Bitwise(kElements / 16),
            Crc32Table(kElements),      RepMovsb(kElements),           RepStosd(kElements),
            ReadModifyWrite(kElements), SsePacked(kElements),          SseScalar(kElements),
            Sse2Decryptor(kElements),   MmxDecryptor(kElements),       X87Copy(kElements),
            X87Affine(kElements),
        };
        for (Program& program : all) {
            if (!program.hookCalls)
                program.hookCalls = program.instructions;
        }
        return all;
    }();
    return programs;
}

const Program& Find(const std::string& name) {
    for (const Program& program : Programs()) {
        if (program.name == name)
            return program;
    }
    std::abort();
}

uint32_t HltAddress(const Program& program) {
    return kCode + static_cast<uint32_t>(program.code.size()) - 1;
}

// Why a finished run is wrong, or empty when it is right.
template <typename ReadBytes>
std::string Verify(const Program& program, ReadBytes read, uint32_t eax, uint32_t eip) {
    if (eip != HltAddress(program))
        return "did not end at the HLT";
    for (const Block& block : program.output) {
        std::vector<uint8_t> bytes(block.bytes.size());
        read(block.address, bytes.data(), bytes.size());
        if (bytes != block.bytes)
            return "wrong bytes in memory";
    }
    if (program.eax && eax != *program.eax)
        return "wrong EAX";
    return {};
}

std::string CheckCount(uint64_t counted, uint64_t expected) {
    if (counted == expected)
        return {};
    return "counted " + std::to_string(counted) + " instructions, not " + std::to_string(expected);
}

void SetRate(benchmark::State& state, const Program& program) {
    double instructions = static_cast<double>(program.instructions);
    state.counters["insns"] = instructions;
    state.counters["insn/s"] = benchmark::Counter(
        instructions * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The processor on the flat machine. `repPause` sets run flag 0x02 (the host
// sees every element of a REP string instruction); `refuseWriteBack` makes
// the read callback report write-copy pages.
void Scourex(benchmark::State& state, const std::string& name, bool repPause,
             bool refuseWriteBack) {
    const Program& program = Find(name);
    auto machine = std::make_unique<cputest::FlatMachine>(kCpuModeProtected32, 0, kArena);
    cputest::FlatMachine& m = *machine;
    m.Poke(kCode, program.code.data(), program.code.size());
    if (repPause)
        m.cpu.runFlags |= kCpuRunRepPause;
    m.readsReportWriteCopy = refuseWriteBack;
    m.recordStatuses = false;
    if (program.sse)
        m.cpu.cr[4] |= kCr4Osfxsr;
    for (auto _ : state) {
        state.PauseTiming();
        for (const Block& block : program.input)
            m.Poke(block.address, block.bytes.data(), block.bytes.size());
        m.cpu.rip = kCode;
        uint32_t before = m.cpu.instructionCount;
        state.ResumeTiming();

        CpuStatus status = m.Run(UINT32_MAX);

        state.PauseTiming();
        std::string fault = Verify(
            program,
            [&m](uint32_t address, uint8_t* bytes, size_t size) {
                std::memcpy(bytes, m.Host(address, size), size);
            },
            static_cast<uint32_t>(m.cpu.gpr[kCpuRax]), static_cast<uint32_t>(m.cpu.rip));
        if (fault.empty() && status != kCpuStatusGeneralProtection)
            fault = "HLT did not fault";
        // The faulting HLT counts as an instruction too.
        if (fault.empty())
            fault = CheckCount(m.cpu.instructionCount - before - 1, program.instructions);
        if (!fault.empty()) {
            state.SkipWithError(fault.c_str());
            break;
        }
        state.ResumeTiming();
    }
    SetRate(state, program);
}

void CountInstruction(uc_engine*, uint64_t, uint32_t, void* count) {
    ++*static_cast<uint64_t*>(count);
}

struct UnicornDeleter {
    void operator()(uc_engine* engine) const { uc_close(engine); }
};

// The same program in the outside emulator, up to the HLT.
void Unicorn(benchmark::State& state, const std::string& name, bool hookEveryInstruction) {
    const Program& program = Find(name);
    uc_engine* raw = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &raw) != UC_ERR_OK) {
        state.SkipWithError("uc_open failed");
        return;
    }
    std::unique_ptr<uc_engine, UnicornDeleter> engine(raw);
    uc_mem_map(raw, 0, kArena, UC_PROT_ALL);
    if (program.sse) {
        uint64_t cr4 = kCr4Osfxsr;
        uc_reg_write(raw, UC_X86_REG_CR4, &cr4);
    }
    uc_mem_write(raw, kCode, program.code.data(), program.code.size());
    uint64_t hooked = 0;
    uc_hook hook;
    if (hookEveryInstruction)
        uc_hook_add(raw, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(CountInstruction), &hooked, 1,
                    0);
    for (auto _ : state) {
        state.PauseTiming();
        for (const Block& block : program.input)
            uc_mem_write(raw, block.address, block.bytes.data(), block.bytes.size());
        hooked = 0;
        state.ResumeTiming();

        uc_err error = uc_emu_start(raw, kCode, HltAddress(program), 0, 0);

        state.PauseTiming();
        uint32_t eax = 0, eip = 0;
        uc_reg_read(raw, UC_X86_REG_EAX, &eax);
        uc_reg_read(raw, UC_X86_REG_EIP, &eip);
        std::string fault = Verify(
            program,
            [raw](uint32_t address, uint8_t* bytes, size_t size) {
                uc_mem_read(raw, address, bytes, size);
            },
            eax, eip);
        if (error != UC_ERR_OK)
            fault = uc_strerror(error);
        if (fault.empty() && hookEveryInstruction)
            fault = CheckCount(hooked, program.hookCalls);
        if (!fault.empty()) {
            state.SkipWithError(fault.c_str());
            break;
        }
        state.ResumeTiming();
    }
    SetRate(state, program);
}

// Keeps every run's rate, to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that saved output stays plain.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto rate = run.counters.find("insn/s");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
                rate != run.counters.end())
                rates_[run.benchmark_name()] = rate->second.value;
        }
    }

    void PrintRatios() const {
        bool header = false;
        for (const auto& [name, rate] : rates_) {
            if (name.rfind("Scourex/", 0) != 0)
                continue;
            std::string program = name.substr(8, name.find('/', 8) - 8);
            auto plain = rates_.find("Unicorn/" + program + "/NoHook");
            auto hooked = rates_.find("Unicorn/" + program + "/CodeHook");
            if (plain == rates_.end() && hooked == rates_.end())
                continue;
            if (!header) {
                std::printf("\n%-40s %14s %14s\n", "Scourex against Unicorn (insn/s ratio)",
                            "no hooks", "code hook");
                header = true;
            }
            std::printf("%-40s %14.3f %14.3f\n", name.c_str(),
                        plain == rates_.end() ? 0.0 : rate / plain->second,
                        hooked == rates_.end() ? 0.0 : rate / hooked->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

void RegisterAll() {
    auto add = [](const std::string& name, auto function) {
        benchmark::RegisterBenchmark(name.c_str(), function)->Unit(benchmark::kMillisecond);
    };
    for (const Program& program : Programs()) {
        const std::string& p = program.name;
        bool rep = p.rfind("Rep", 0) == 0;
        bool modifies = p == "ReadModifyWrite";
        if (rep) {
            for (bool pause : {false, true}) {
                add("Scourex/" + p + (pause ? "/Pause" : "/NoPause"),
                    [p, pause](benchmark::State& s) { Scourex(s, p, pause, false); });
            }
        } else if (modifies) {
            for (bool refuse : {false, true}) {
                add("Scourex/" + p + (refuse ? "/WriteBackRefused" : "/WriteBackDirect"),
                    [p, refuse](benchmark::State& s) { Scourex(s, p, false, refuse); });
            }
        } else {
            add("Scourex/" + p, [p](benchmark::State& s) { Scourex(s, p, false, false); });
        }
        for (bool hook : {false, true}) {
            add("Unicorn/" + p + (hook ? "/CodeHook" : "/NoHook"),
                [p, hook](benchmark::State& s) { Unicorn(s, p, hook); });
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
