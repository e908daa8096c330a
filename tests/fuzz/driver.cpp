// The fuzz targets' own main where libFuzzer is not linked (the gcc builds):
// runs the target once over every file named and every file in every
// folder named, so that the seed corpora run as ordinary tests.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void RunFile(const std::filesystem::path& path, uint64_t* count) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // Exactly as long as the input, as libFuzzer gives it: a read past its
    // end is outside the block, where the sanitizer sees it.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    ++*count;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (!std::filesystem::is_directory(path)) {
            RunFile(path, &count);
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) {
                RunFile(entry.path(), &count);
            }
        }
    }
    std::printf("%llu inputs\n", static_cast<unsigned long long>(count));
    return count == 0 ? 1 : 0;
}
