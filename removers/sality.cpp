// Sality's file test: the DLLs it drops, recognised by size and code.
#include "removers/removers.h"

namespace RemoverSality {

namespace {

constexpr RemoverShared::SizedSignature kDlls[] = {
    {0x5C00, 1536, "55FC8B45F883C0018945F88B4DFC0FBE1185D2741E8B45F80FBE0885C974148B"},
    {81920, 0xB000, "80DE00104D5A90000300000004000000FFFF0000B80000000000000040000000"},
};

}  // namespace

bool IsDroppedDll(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kDlls, 32);
}

}  // namespace RemoverSality
