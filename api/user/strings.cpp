// LoadString over the string tables of images in guest memory, and the
// start-up answers of user32: keyboard, cursors, icons, menus, images and
// the desktop's device context, all fixed handles.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/loader/internal.h"
#include "api/resources.h"
#include "api/user/records.h"
#include "machine/processes.h"
#include "native/crt.h"

namespace {

using namespace apiuser;

constexpr NTSTATUS kStatusResourceDataNotFound = NtStatus(0xC0000089);
constexpr NTSTATUS kStatusResourceNameNotFound = NtStatus(0xC000008B);
constexpr NTSTATUS kStatusNoSuchFile = NtStatus(0xC000000F);
constexpr uint16_t kRtString = 6;
constexpr uint32_t kStringsPerBlock = 16;
constexpr uint32_t kSubdirectory = 0x80000000;
constexpr uint64_t kUiHandle = 0x14A03D1;
constexpr uint64_t kPreviousCursor = 0x10007;
constexpr uint64_t kImageHandle = 2;
constexpr uint64_t kKeyboardLayout = 0x04090409;
constexpr uint64_t kDeviceContext = 0x1012001;
constexpr uint64_t kDesktopWindow = 0x10010;
constexpr uint32_t kLastImageType = 3;
constexpr uint32_t kLoadFromFile = 0x10;
constexpr uint32_t kErrorNoAccess = 998;
constexpr uint32_t kErrorInvalidMenuHandle = 1401;
constexpr uint32_t kErrorInvalidCursorHandle = 1402;

// The guest address of the data entry of the string block holding `id`, 0
// when the tree has none.
CpuStatus FindStringBlock(CpuContext* context, const ApiResourceTree& tree, uint32_t id,
                          uint64_t* entry) {
    *entry = 0;
    const ApiResourceName type{nullptr, kRtString};
    uint32_t offsetToData;
    bool found;
    if (CpuStatus status = ApiResourceLookup(context, tree, 0, &type, &offsetToData, &found))
        return status;
    if (!found)
        return 0;
    if (!(offsetToData & kSubdirectory)) {
        *entry = ApiResourceAddress(context, tree, offsetToData);
        return 0;
    }
    const ApiResourceName block{nullptr, static_cast<uint16_t>(id / kStringsPerBlock + 1)};
    return ApiFindResourceEntry(context, tree, offsetToData & ~kSubdirectory, 1, block, entry);
}

// The guest address of a string's units and their count.
CpuStatus FindString(CpuContext* context, const ApiResourceTree& tree, uint64_t entry, uint32_t id,
                     uint64_t* units, uint16_t* count) {
    uint32_t rva = 0;
    if (CpuStatus status = context->read(context, entry, 4, &rva))
        return status;
    uint64_t at =
        tree.dataFile ? EmuImageRvaToAddress(context, tree.imageBase, rva) : tree.imageBase + rva;
    for (uint32_t skip = id % kStringsPerBlock;; --skip) {
        *count = 0;
        if (CpuStatus status = context->read(context, at, 2, count))
            return status;
        at += 2;
        if (skip == 0)
            break;
        at += uint64_t(*count) * 2;
    }
    *units = at;
    return 0;
}

ApiStatus LoadString(CpuContext* context, const uint64_t* args, bool wide) {
    uint64_t module = args[0];
    if (!module)
        if (CpuStatus status = ApiMainImageBase(context, &module))
            return ApiFault(context, status);
    const auto id = static_cast<uint32_t>(args[1]);
    const auto capacity = static_cast<uint32_t>(args[3]);
    ApiResourceTree tree;
    bool present;
    if (CpuStatus status = ApiOpenResourceTree(context, module, &tree, &present))
        return ApiFault(context, status);
    if (!present)
        return ApiFailWith(context, kStatusResourceDataNotFound);
    uint64_t entry;
    if (CpuStatus status = FindStringBlock(context, tree, id, &entry))
        return status;
    if (!entry)
        return ApiFailWith(context, kStatusResourceNameNotFound);
    uint64_t units;
    uint16_t count;
    if (CpuStatus status = FindString(context, tree, entry, id, &units, &count))
        return ApiFault(context, status);
    if (capacity == 0) {
        context->gpr[kCpuRax] = count ? 0xFFFFFFFF : 0;
        return 0;
    }
    // The string's own count bounds the copy, whatever the buffer claims.
    const uint32_t copied = count >= capacity ? capacity - 1 : count;
    auto* text = static_cast<char16_t*>(CrtHeapAlloc((copied + 1) * sizeof(char16_t)));
    if (!text)
        return ApiFailWith(context, STATUS_INSUFFICIENT_RESOURCES);
    CpuStatus status = context->read(context, units, copied * 2, text);
    if (status == 0) {
        text[copied] = 0;
        if (wide) {
            status = context->write(context, args[2], (copied + 1) * 2, text);
        } else {
            // Narrowed in place: each low byte lands before the unit it came from.
            auto* narrow = reinterpret_cast<char*>(text);
            for (uint32_t i = 0; i <= copied; ++i)
                narrow[i] = static_cast<char>(text[i] & 0xFF);
            status = context->write(context, args[2], copied + 1, narrow);
        }
    }
    CrtHeapFree(text);
    if (status)
        return ApiFault(context, status);
    context->gpr[kCpuRax] = copied;
    return 0;
}

// RAX = the handle when it is the one every UI handle is, else `error`.
ApiStatus ExpectUiHandle(CpuContext* context, uint64_t handle, uint64_t answer, uint32_t error) {
    context->gpr[kCpuRax] = 0;
    if (handle != kUiHandle) {
        ApiStoreLastError(context, error);
        return 0;
    }
    context->gpr[kCpuRax] = answer;
    return 0;
}

}  // namespace

ApiStatus ApiLoadStringA(CpuContext* context, const uint64_t* args) {
    return LoadString(context, args, false);
}
ApiStatus ApiLoadStringW(CpuContext* context, const uint64_t* args) {
    return LoadString(context, args, true);
}

ApiStatus ApiGetKeyboardType(CpuContext* context, const uint64_t* args) {
    constexpr uint64_t kAnswers[] = {4, 0, 12};
    const auto flag = static_cast<uint32_t>(args[0]);
    context->gpr[kCpuRax] = flag < 3 ? kAnswers[flag] : 0;
    return 0;
}

ApiStatus ApiGetKeyboardLayout(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = kKeyboardLayout;
    return 0;
}

ApiStatus ApiGetKeyboardLayoutList(CpuContext* context, const uint64_t* args) {
    if (static_cast<uint32_t>(args[0]))
        if (CpuStatus status = ApiWritePointer(context, args[1], kKeyboardLayout))
            return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiReturnUiHandle(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = kUiHandle;
    return 0;
}

ApiStatus ApiCopyIcon(CpuContext* context, const uint64_t* args) {
    return ExpectUiHandle(context, args[0], kUiHandle, kErrorInvalidCursorHandle);
}

ApiStatus ApiDestroyCursor(CpuContext* context, const uint64_t* args) {
    return ExpectUiHandle(context, args[0], 1, kErrorInvalidCursorHandle);
}

ApiStatus ApiDestroyMenu(CpuContext* context, const uint64_t* args) {
    return ExpectUiHandle(context, args[0], 1, kErrorInvalidMenuHandle);
}

ApiStatus ApiSetCursor(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (args[0]) {
        ApiStoreLastError(context, kErrorInvalidCursorHandle);
        return 0;
    }
    context->gpr[kCpuRax] = kPreviousCursor;
    return 0;
}

ApiStatus ApiLoadImage(CpuContext* context, const uint64_t* args) {
    const auto type = static_cast<uint32_t>(args[2]);
    const auto flags = static_cast<uint32_t>(args[5]);
    context->gpr[kCpuRax] = 0;
    if (type > kLastImageType)
        return 0;
    if ((flags & kLoadFromFile) && !args[1])
        return ApiFailWith(context, kStatusNoSuchFile);
    context->gpr[kCpuRax] = kImageHandle;
    return 0;
}

ApiStatus ApiGetDC(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = kDeviceContext;
    return 0;
}

// Only the desktop is painted.
ApiStatus ApiBeginPaint(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (args[0] != kDesktopWindow)
        return 0;
    const PaintStructLayout& l = ApiLongMode(context) ? kPaintStruct64 : kPaintStruct32;
    uint8_t record[72] = {};
    std::memcpy(record + l.dc, &kDeviceContext, ApiPointerWidth(context));
    if (context->write(context, args[1], l.size, record)) {
        ApiStoreLastError(context, kErrorNoAccess);
        return 0;
    }
    context->gpr[kCpuRax] = kDeviceContext;
    return 0;
}
