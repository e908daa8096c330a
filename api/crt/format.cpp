// The printf family: the caller's variable argument list found in guest
// memory and handed, with the format and the output, to the guest formatter.
#include "machine/format.h"
#include "api/crt/text.h"

namespace {

constexpr uint32_t kOutputLimit = 0x8000;
constexpr uint32_t kDebugOutputLimit = 1024;
// The 64-bit trap stub's frame: the return address lies at RSP + 0x78 and
// argument k's slot (home slots first) at RSP + 0x78 + 8k.
constexpr uint64_t kStubFrame64 = 0x78;
// A 32-bit stub's saved frame pointer and the return address.
constexpr uint64_t kStubFrame32 = 8;
// printf and wprintf print nothing and answer this.
constexpr uint64_t kPrintfResult = 16;

constexpr uint8_t kNarrow = 0;
constexpr uint8_t kWide = 1;

// A count of wide characters as bytes, computed before the cap.
uint32_t WideLimit(uint64_t count) {
    const uint64_t bytes = 2ull * ApiCount32(count);
    return bytes > 0xFFFFFFFE ? 0xFFFFFFFE : static_cast<uint32_t>(bytes);
}

ApiStatus Format(CpuContext* context, uint8_t wide, uint64_t output, uint32_t limit,
                 uint64_t format, uint64_t list) {
    context->lastStatus = 0;
    const uint32_t produced = EmuGuestFormat(context, wide, output, limit, format, list);
    if (context->lastStatus)
        return context->lastStatus;
    context->gpr[kCpuRax] = produced;
    return 0;
}

}  // namespace

// A 64-bit caller's register arguments after the fixed ones go into their
// home slots first, so the list runs on into the stack arguments; faults of
// those stores are ignored.
uint64_t ApiVariadicList(CpuContext* context, uint32_t fixed) {
    const uint64_t rsp = context->gpr[kCpuRsp];
    if (!ApiLongMode(context))
        return rsp + kStubFrame32 + 4ull * fixed;
    static constexpr int kRegisters[4] = {kCpuRcx, kCpuRdx, 8, 9};
    for (uint32_t k = fixed + 1; k <= 4; ++k)
        context->write(context, rsp + kStubFrame64 + 8ull * k, 8, &context->gpr[kRegisters[k - 1]]);
    return rsp + kStubFrame64 + 8ull * (fixed + 1);
}

ApiStatus ApiSprintf(CpuContext* context, const uint64_t* args) {
    return Format(context, kNarrow, args[0], kOutputLimit, args[1], ApiVariadicList(context, 2));
}

ApiStatus ApiSwprintf(CpuContext* context, const uint64_t* args) {
    return Format(context, kWide, args[0], kOutputLimit, args[1], ApiVariadicList(context, 2));
}

ApiStatus ApiSnprintf(CpuContext* context, const uint64_t* args) {
    return Format(context, kNarrow, args[0], ApiCount32(args[1]), args[2],
                  ApiVariadicList(context, 3));
}

ApiStatus ApiSnwprintf(CpuContext* context, const uint64_t* args) {
    return Format(context, kWide, args[0], WideLimit(args[1]), args[2],
                  ApiVariadicList(context, 3));
}

ApiStatus ApiVsprintf(CpuContext* context, const uint64_t* args) {
    return Format(context, kNarrow, args[0], kOutputLimit, args[1], args[2]);
}

ApiStatus ApiWvsprintfW(CpuContext* context, const uint64_t* args) {
    return Format(context, kWide, args[0], kOutputLimit, args[1], args[2]);
}

ApiStatus ApiVsnprintf(CpuContext* context, const uint64_t* args) {
    return Format(context, kNarrow, args[0], ApiCount32(args[1]), args[2], args[3]);
}

ApiStatus ApiVsnwprintf(CpuContext* context, const uint64_t* args) {
    return Format(context, kWide, args[0], WideLimit(args[1]), args[2], args[3]);
}

// The text goes to scratch guest stack below the stack pointer, below
// everything the call still needs, and is never read back.
ApiStatus ApiDbgPrint(CpuContext* context, const uint64_t* args) {
    const uint64_t scratch = context->gpr[kCpuRsp] - kDebugOutputLimit;
    return Format(context, kNarrow, scratch, kDebugOutputLimit, args[0],
                  ApiVariadicList(context, 1));
}

ApiStatus ApiPrintf(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = kPrintfResult;
    return 0;
}
