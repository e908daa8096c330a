// C sources checked by the mingw-w64 cross compilers: layouts of ours against
// the headers of an outside toolchain.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace machinetest {

// Writes `source` to a temporary file `name`.c and runs the compiler's syntax
// check on it with `flags`; `messages` gets what the compiler said.
bool CrossCompiles(const std::string& compiler, const std::string& flags, const std::string& source,
                   const std::string& name, std::string* messages);

// Each expression (an offsetof or sizeof) has its value under the headers
// that `includes` names, in the 32-bit (i686) or 64-bit compiler's layout.
using LayoutChecks = std::vector<std::pair<std::string, uint32_t>>;
bool LayoutAgrees(bool wide, const std::string& includes, const LayoutChecks& checks,
                  const std::string& name, std::string* messages);

}  // namespace machinetest
