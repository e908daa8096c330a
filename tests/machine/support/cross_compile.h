// C sources checked by the mingw-w64 cross compilers: layouts of ours against
// the headers of an outside toolchain.
#pragma once

#include <string>

namespace machinetest {

// Writes `source` to a temporary file `name`.c and runs the compiler's syntax
// check on it with `flags`; `messages` gets what the compiler said.
bool CrossCompiles(const std::string& compiler, const std::string& flags, const std::string& source,
                   const std::string& name, std::string* messages);

}  // namespace machinetest
