// The processor identity that CPUID reports: a single-core 64-bit processor of
// family 15, model 12, whose signature RDX also holds after reset.
#include "cpu/cpu.h"

// Rows hold EAX, ECX, EDX, EBX.
const CpuidTable kCpuBuiltInCpuid = {
    1,
    0x80000018,
    {
        {0x00000001, 0x444D4163, 0x69746E65, 0x68747541},  // leaf 0
        {0x00000FC0, 0x00002001, 0x178BFBFF, 0x00000800},  // leaf 1
        {0, 0, 0, 0},                                      // no leaf reaches this row
        {0x80000018, 0x444D4163, 0x69746E65, 0x68747541},  // 0x80000000
        {0x00000FC0, 0x00000001, 0xE3D3FBFF, 0x00000108},  // 0x80000001
        {0x20444D41, 0x74286E6F, 0x3620296D, 0x6C687441},  // 0x80000002: brand string
        {0x72502034, 0x20726F73, 0x30303033, 0x7365636F},
        {0x0000002B, 0x00000000, 0x00000000, 0x00000000},
        {0xFF08FF08, 0x40020140, 0x40020140, 0xFF20FF20},  // 0x80000005: L1 caches
        {0x00000000, 0x02008140, 0x00000000, 0x42004200},  // 0x80000006: L2 cache
        {0x00000000, 0x00000000, 0x0000000F, 0x00000000},  // 0x80000007: power management
        {0x00003028, 0x00000000, 0x00000000, 0x00000000},  // 0x80000008: address sizes
        // 0x80000009-0x80000018 are zero.
    },
};
