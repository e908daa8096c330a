// Tar archives of the files a repair keeps: one old GNU "ustar" header per
// file, the data in 512-byte records, one zero record at the end.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/shared.h"

namespace {

constexpr uint32_t kRecord = 512;
constexpr size_t kNameBytes = 100;
// The largest number eleven octal digits hold.
constexpr int64_t kLargestOctal11 = 077777777777;

void Octal(uint8_t* field, size_t digits, uint64_t value) {
    for (size_t i = digits; i > 0; --i) {
        field[i - 1] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
    }
    field[digits] = 0;
}

bool WriteRecord(int archive, const uint8_t* record) {
    return CrtWrite(archive, record, kRecord) == static_cast<int32_t>(kRecord);
}

const char16_t* BaseName(const char16_t* path) {
    const char16_t* base = path;
    for (const char16_t* at = path; *at != 0; ++at) {
        if (*at == '\\') {
            base = at + 1;
        }
    }
    return base;
}

void BuildHeader(uint8_t* header, const char16_t* path, int64_t size, int64_t time) {
    CrtMemSet(header, 0, kRecord);
    const char16_t* name = BaseName(path);
    for (size_t i = 0; i < kNameBytes && name[i] != 0; ++i) {
        header[i] = static_cast<uint8_t>(name[i]);
    }
    CrtMemCpy(header + 100, "000644 ", 8);
    Octal(header + 124, 11, static_cast<uint64_t>(size));
    time = time < 0 ? 0 : time > kLargestOctal11 ? kLargestOctal11 : time;
    Octal(header + 136, 11, static_cast<uint64_t>(time));
    header[156] = '0';
    CrtMemCpy(header + 257, "ustar  ", 8);
    CrtMemSet(header + 148, ' ', 8);
    int32_t signed_sum = 0;
    uint32_t unsigned_sum = 0;
    for (uint32_t i = 0; i < kRecord; ++i) {
        signed_sum += static_cast<int8_t>(header[i]);
        unsigned_sum += header[i];
    }
    // Names of many bytes above 0x7F can take the signed sum below zero,
    // which seven octal digits cannot carry; readers accept either sum.
    Octal(header + 148, 7, signed_sum >= 0 ? static_cast<uint32_t>(signed_sum) : unsigned_sum);
}

// The archive opened at the place of its end record, or created.
// A link at the archive's path is refused (errno kCrtEloop), never followed.
int OpenArchive(const char16_t* path, bool create_new) {
    constexpr int kCreateNew =
        kCrtOpenReadWrite | kCrtOpenCreate | kCrtOpenExclusive | kCrtOpenPlainFile;
    if (create_new) {
        return CrtOpenW(path, kCreateNew, kCrtModeWrite);
    }
    const int archive = CrtOpenW(path, kCrtOpenReadWrite | kCrtOpenPlainFile, 0);
    if (archive < 0) {
        return CrtGetErrno() == kCrtEnoent ? CrtOpenW(path, kCreateNew, kCrtModeWrite) : -1;
    }
    const int64_t size = CrtLseek(archive, 0, 2);
    if (size == 0) {
        return archive;
    }
    // Anything but a whole archive ending in its zero record is left alone
    // rather than written over.
    uint8_t last[kRecord];
    bool ends_well = size > 0 && size % kRecord == 0 && CrtLseek(archive, size - kRecord, 0) >= 0 &&
                     CrtRead(archive, last, kRecord) == static_cast<int32_t>(kRecord);
    for (uint32_t i = 0; ends_well && i < kRecord; ++i) {
        ends_well = last[i] == 0;
    }
    if (!ends_well || CrtLseek(archive, size - kRecord, 0) < 0) {
        CrtClose(archive);
        return -1;
    }
    return archive;
}

}  // namespace

uint32_t PlatTarAddEntry(int archive, const char16_t* path) {
    if (path == nullptr) {
        return kResultFailed;
    }
    const int file = CrtOpenW(path, kCrtOpenReadOnly, 0);
    if (file < 0) {
        return kResultFailed;
    }
    uint32_t result = kResultFailed;
    CrtStatRecord stat{};
    uint8_t record[kRecord];
    if (CrtFstat(file, &stat) == 0 && stat.size >= 0 && stat.size <= kLargestOctal11) {
        BuildHeader(record, path, stat.size, stat.modification_time);
        bool ok = WriteRecord(archive, record);
        // The data is what the header says: a file that grows meanwhile is
        // cut there, one that shrinks fails the entry.
        for (int64_t left = stat.size; ok && left > 0;) {
            const uint32_t want = left < kRecord ? static_cast<uint32_t>(left) : kRecord;
            const int32_t count = CrtRead(file, record, want);
            ok = count > 0;
            if (ok) {
                CrtMemSet(record + count, 0, kRecord - static_cast<uint32_t>(count));
                ok = WriteRecord(archive, record);
                left -= count;
            }
        }
        result = ok ? kResultSuccess : kResultFailed;
    }
    CrtClose(file);
    return result;
}

uint32_t PlatTarAddFile(TarListNode** list, const char16_t* path, uint32_t flags) {
    if (list == nullptr || path == nullptr || path[0] == 0) {
        return kResultInvalidArgument;
    }
    const char16_t* base = BaseName(path);
    TarListNode** link = list;
    for (; *link != nullptr; link = &(*link)->next) {
        if (plat::EqualsIgnoreCase((*link)->base_name, base)) {
            return kResultSuccess;
        }
    }
    const size_t length = plat::TextLength(path);
    auto* node =
        static_cast<TarListNode*>(CrtAlloc(sizeof(TarListNode) + (length + 1) * sizeof(char16_t)));
    if (node == nullptr) {
        return kResultInvalidArgument;
    }
    node->next = nullptr;
    node->flags = flags;
    node->path = reinterpret_cast<char16_t*>(node + 1);
    CrtMemCpy(node->path, path, (length + 1) * sizeof(char16_t));
    node->base_name = node->path + (base - path);
    *link = node;
    return kResultSuccess;
}

uint32_t PlatTarWriteArchive(const TarListNode* list, const char16_t* archive_path,
                             bool create_new) {
    if (list == nullptr || archive_path == nullptr || archive_path[0] == 0) {
        return kResultInvalidArgument;
    }
    const int archive = OpenArchive(archive_path, create_new);
    if (archive < 0) {
        return CrtGetErrno() == kCrtEloop ? kResultIsLink : kResultFailed;
    }
    uint32_t result = kResultSuccess;
    // The entries written whole: from the list's first up to `end`.
    const TarListNode* end = list;
    for (; end != nullptr; end = end->next) {
        const int64_t start = CrtTell(archive);
        if (start < 0 || PlatTarAddEntry(archive, end->path) != kResultSuccess) {
            // The end record goes over the broken entry, so the entries
            // before it can still be read.
            if (start >= 0) {
                CrtLseek(archive, start, 0);
            }
            result = kResultFailed;
            break;
        }
    }
    uint8_t last[kRecord] = {};
    // A file the archive holds goes only once the whole archive is on the
    // disk, its name in its folder too: a power cut then leaves the file or
    // its entry, never neither.
    bool saved = WriteRecord(archive, last) && CrtCommit(archive) == 0;
    CrtClose(archive);
    saved = saved && NT_SUCCESS(plat::FlushFolderOf(archive_path));
    if (!saved) {
        return kResultFailed;
    }
    for (const TarListNode* node = list; node != end; node = node->next) {
        if ((node->flags & kPlatTarDeleteAfter) != 0) {
            PlatDeleteFile(node->path);
        }
    }
    return result;
}

void PlatTarFreeList(TarListNode** list) {
    if (list == nullptr) {
        return;
    }
    while (*list != nullptr) {
        TarListNode* next = (*list)->next;
        CrtFree(*list);
        *list = next;
    }
}
