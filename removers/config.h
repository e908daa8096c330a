// Values the removers need that are ours to choose rather than the families':
// texts a sample carries that we stand in for, and addresses a deployment
// sets. Each says why it is what it is.
#pragma once

#include <string_view>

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
