// Alman's file tests: its infected drivers and its linkinfo.dll, recognised
// by size and their code at a fixed offset.
#include "removers/removers.h"

namespace RemoverAlman {

namespace {

constexpr uint64_t kCodeLength = 32;
constexpr uint64_t kDriverCodeOffset = 1152;
constexpr uint64_t kLinkinfoCodeOffset = 1024;

constexpr RemoverShared::SizedSignature kDrivers[] = {
    {0x4200, kDriverCodeOffset, "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D102C010089"},
    {0x4300, kDriverCodeOffset, "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D902B010089"},
};
constexpr RemoverShared::SizedSignature kLinkinfos[] = {
    {0x9200, kLinkinfoCodeOffset, "558BEC83EC1C8D45FC5068FF010F00FF"},
    {0xB600, kLinkinfoCodeOffset, "FF7424086800BF0010FF74240CE85643"},
};

}  // namespace

bool IsInfectedDriver(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kDrivers, kCodeLength);
}

bool IsInfectedLinkinfo(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kLinkinfos, kCodeLength);
}

}  // namespace RemoverAlman
