// GNU tar as the outside reader of the tar archives Scourex writes.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace scx_test {

// The lines of `tar -tvf` (UTC times, numeric owners); a failure of the
// test when tar does not read the whole archive cleanly.
std::vector<std::string> TarListing(const std::string& archive);
// The entries' names in archive order (`tar -tf`).
std::vector<std::string> TarNames(const std::string& archive);
// Extracts the archive into a scratch folder: each file's name and bytes.
std::map<std::string, std::string> TarExtract(const std::string& archive);

}  // namespace scx_test
