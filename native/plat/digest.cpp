// What a file holds, for knowing it again where its file system keeps no
// lasting id or creation time (FAT numbers a file by where its entry lies,
// and a FUSE driver by what it has looked up): its size and the SHA-256
// digest of its bytes (FIPS 180-4).
#include "native/crt.h"
#include "native/plat/internal.h"

namespace {

constexpr ULONG kReadChunk = 64 * 1024;

constexpr uint32_t kRounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t Rotate(uint32_t value, int bits) {
    return (value >> bits) | (value << (32 - bits));
}

struct Sha256 {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block[64] = {};
    size_t used = 0;
    uint64_t total = 0;

    void Compress() {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
                   uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25);
            const uint32_t choose = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + choose + kRounds[i] + w[i];
            const uint32_t s0 = Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22);
            const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + s0 + majority;
        }
        const uint32_t v[8] = {a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; ++i) {
            state[i] += v[i];
        }
    }

    void Add(const uint8_t* bytes, size_t length) {
        total += length;
        while (length > 0) {
            const size_t take = length < sizeof block - used ? length : sizeof block - used;
            CrtMemCpy(block + used, bytes, take);
            used += take;
            bytes += take;
            length -= take;
            if (used == sizeof block) {
                Compress();
                used = 0;
            }
        }
    }

    void End(uint8_t (&digest)[plat::kDigestBytes]) {
        const uint64_t bits = total * 8;
        const uint8_t one = 0x80;
        Add(&one, 1);
        const uint8_t zero = 0;
        while (used != 56) {
            Add(&zero, 1);
        }
        for (int i = 7; i >= 0; --i) {
            const auto byte = static_cast<uint8_t>(bits >> (8 * i));
            Add(&byte, 1);
        }
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 4; ++j) {
                digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
            }
        }
    }
};

}  // namespace

NTSTATUS plat::ContentsOf(HANDLE file, Contents* contents) {
    auto* chunk = static_cast<uint8_t*>(CrtAlloc(kReadChunk));
    if (chunk == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Sha256 sha;
    NTSTATUS status = STATUS_SUCCESS;
    for (LARGE_INTEGER at{};;) {
        IO_STATUS_BLOCK io{};
        status = NtReadFile(file, nullptr, nullptr, nullptr, &io, chunk, kReadChunk, &at, nullptr);
        if (status == STATUS_END_OF_FILE || (NT_SUCCESS(status) && io.Information == 0)) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        sha.Add(chunk, io.Information);
        at.QuadPart += static_cast<LONGLONG>(io.Information);
    }
    CrtFree(chunk);
    if (NT_SUCCESS(status)) {
        contents->size = static_cast<LONGLONG>(sha.total);
        sha.End(contents->digest);
    }
    return status;
}
