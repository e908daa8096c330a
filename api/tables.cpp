#include "api/tables.h"

#include "native/crt.h"

const DllDescriptor* ApiModule(uint32_t module) {
    if (module < 1 || module > kApiModuleCount) return nullptr;
    return &kApiDescriptors[module];
}

const ApiRow* ApiRowOf(ApiId id) {
    const DllDescriptor* module = ApiModule(ApiIdModule(id));
    if (module == nullptr || (id & 0xFF000000u) != 0xFF000000u) return nullptr;
    const uint32_t row = ApiIdRow(id);
    return row < module->row_count ? &module->rows[row] : nullptr;
}

const ApiSlot* ApiSlotOf(ApiId id) {
    const DllDescriptor* module = ApiModule(ApiIdModule(id));
    if (module == nullptr || (id & 0xFF000000u) != 0xFF000000u) return nullptr;
    const uint32_t row = ApiIdRow(id);
    return row < module->row_count ? &module->slots[row] : nullptr;
}

namespace {

// Plain byte order, as the rows are sorted.
int CompareBytes(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(static_cast<uint8_t>(*a)) - static_cast<int>(static_cast<uint8_t>(*b));
}

}  // namespace

int32_t ApiFindRow(const DllDescriptor& module, const char* name) {
    uint32_t low = 0;
    uint32_t high = module.row_count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const int order = CompareBytes(module.rows[mid].name, name);
        if (order == 0) return static_cast<int32_t>(mid);
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return -1;
}

ApiId ApiSyscallLookup(const SyscallTable* tables, uint32_t table_count, uint32_t table,
                       uint32_t service) {
    if (table >= table_count) return 0;
    const SyscallTable& list = tables[table];
    if (service >= list.service_limit) return 0;
    for (uint32_t i = 0; i < list.pair_count; ++i) {
        if (list.pairs[i].service == service) return list.pairs[i].id;
    }
    return 0;
}

namespace {

void PutU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void ApiWriteTrapStubX86(uint8_t* out, ApiId id, uint16_t stack_bytes, bool pop_eax) {
    static constexpr uint8_t kHead[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90, 0xF0, 0xBB};
    CrtMemCpy(out, kHead, sizeof(kHead));
    PutU32(out + 8, id);
    uint32_t at = 12;
    // CreateWindowExA/W drop one more word before the frame is undone.
    if (pop_eax) out[at++] = 0x58;
    out[at++] = 0x5D;
    out[at++] = 0xC2;
    PutU16(out + at, stack_bytes);
    at += 2;
    CrtMemSet(out + at, 0x90, kApiStubSizeX86 - at);
}

void ApiWriteTrapStubX64(uint8_t* out, ApiId id, bool restore_rax) {
    static constexpr uint8_t kHead[] = {0x48, 0x83, 0xEC, 0x78, 0x48, 0x90, 0xF0, 0xBB};
    static constexpr uint8_t kRestore[] = {0x48, 0x8B, 0x44, 0x24, 0x70};
    static constexpr uint8_t kTail[] = {0x48, 0x83, 0xC4, 0x78, 0xC3};
    CrtMemCpy(out, kHead, sizeof(kHead));
    PutU32(out + 8, id);
    uint32_t at = 12;
    if (restore_rax) {
        CrtMemCpy(out + at, kRestore, sizeof(kRestore));
        at += sizeof(kRestore);
    }
    CrtMemCpy(out + at, kTail, sizeof(kTail));
    at += sizeof(kTail);
    CrtMemSet(out + at, 0x90, kApiStubSizeX64 - at);
}

void ApiWriteSyscallStubX86(uint8_t* out, uint32_t service, uint16_t stack_bytes) {
    out[0] = 0xB8;
    PutU32(out + 1, service);
    out[5] = 0xBA;
    PutU32(out + 6, kApiSharedSystemCall);
    out[10] = 0xFF;
    out[11] = 0x12;
    out[12] = 0xC2;
    PutU16(out + 13, stack_bytes);
}

void ApiWriteSyscallStubX64(uint8_t* out, uint32_t service) {
    static constexpr uint8_t kHead[] = {0x4C, 0x8B, 0xD1, 0xB8};
    CrtMemCpy(out, kHead, sizeof(kHead));
    PutU32(out + 4, service);
    out[8] = 0x0F;
    out[9] = 0x05;
    out[10] = 0xC3;
}

uint16_t ApiStackBytesX86(const ApiRow& row) {
    uint32_t on_stack = row.arg_count;
    switch (row.kind & ApiKindCallMask) {
        case ApiKindCdecl:
            return 0;
        case ApiKindEcx:
            on_stack = on_stack > 1 ? on_stack - 1 : 0;
            break;
        case ApiKindEcxEdx:
            on_stack = on_stack > 2 ? on_stack - 2 : 0;
            break;
        default:
            break;
    }
    return static_cast<uint16_t>(4 * on_stack);
}
