// Mabezat's file test: the DLL it drops, recognised by its size and code.
#include "removers/removers.h"

namespace RemoverMabezat {

namespace {

constexpr RemoverShared::SizedSignature kDll[] = {
    {0x8000, 4096, "C3558BEC81EC34030000535657E81809000033DBC745E4C8AF0000891DD45600"},
};

}  // namespace

bool IsDroppedDll(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kDll, 32);
}

}  // namespace RemoverMabezat
