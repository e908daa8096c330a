// Values the removers need that are ours to choose rather than the families':
// texts a sample carries that we stand in for, and addresses a deployment
// sets. Each says why it is what it is.
#pragma once

#include <cstdint>
#include <string_view>

namespace RemoverConfig {

// PEPatch.X: the 32 bytes its downloader keeps at its last section's start
// + 96: "ToFileA" (the tail of the download call's name) with its NUL, then
// the first 24 characters of the URL it fetches from. That URL names the
// server a sample was built against, so it is ours to set; until a deployment
// knows it, a reserved example domain stands in, naming no one.
inline constexpr char kPePatchXPattern[] =
    "ToFileA\0"
    "http://files.example.net";
static_assert(sizeof kPePatchXPattern == 32 + 1);

// Prepender: the least a WriteFile call must write for its buffer to count as
// the host image the virus writes out. The buffer has to hold the "MZ" it
// starts with; an empty write kept as the host would empty the file.
inline constexpr uint32_t kWrittenImageLeast = 2;

}  // namespace RemoverConfig

// Kriz: the texts of the virus's authors that its decrypted DLL code carries
// are not ours to ship. These stand in for them with the same lengths, name
// no one, and are what the samples of our tests carry.
namespace RemoverKrizConfig {
inline constexpr std::string_view kMarkerTexts[] = {
    "Kriz test marker #1",     "Kriz test marker #2 (a)", "Kriz test marker #3 ab",
    "Kriz test marker #4 abc", "Kriz test marker #5 abc",
};
static_assert(kMarkerTexts[0].size() == 19 && kMarkerTexts[1].size() == 23 &&
              kMarkerTexts[2].size() == 22 && kMarkerTexts[3].size() == 23 &&
              kMarkerTexts[4].size() == 23);
}  // namespace RemoverKrizConfig

// Virut: the address its injected iframes load. The tag test compares its
// first 18 characters; the family's real server is a deployment's to set,
// and until then the reserved documentation domain, of that length, stands in.
namespace RemoverVirut {
constexpr char kIframeUrl[] = "http://example.org";
static_assert(sizeof kIframeUrl - 1 == 18);
}  // namespace RemoverVirut
