// The built-in PE images of the emulated machine, generated at build time by
// tools/api_images.py from the API tables and the guest routines in
// api/images/: one image per library family and bitness, the universal image
// UNIDLL.dll, the stub program and the driver stub.
#pragma once

#include <cstdint>

#include "api/tables.h"

struct ApiImage {
    const uint8_t* bytes;  // null: no such image
    uint32_t size;         // file size in bytes
    uint32_t image_base;   // preferred base
};

// Indexed by module number (1-48); an alias gives its owner's image; index 0
// and the libraries without an image in that bitness (x64 winhttp and
// MSVBVM60) hold a null image.
extern const ApiImage kApiLibraryImagesX86[kApiModuleCount + 1];
extern const ApiImage kApiLibraryImagesX64[kApiModuleCount + 1];
extern const ApiImage kApiUniversalImageX86;
extern const ApiImage kApiUniversalImageX64;
extern const ApiImage kApiStubProgramX86;
extern const ApiImage kApiStubProgramX64;
extern const ApiImage kApiDriverStubX86;
extern const ApiImage kApiDriverStubX64;

// The image of a built-in module in one bitness, or null (no such module, or
// no image in that bitness).
inline const ApiImage* ApiLibraryImage(uint32_t module, bool x64) {
    if (module < 1 || module > kApiModuleCount) return nullptr;
    const ApiImage& image = x64 ? kApiLibraryImagesX64[module] : kApiLibraryImagesX86[module];
    return image.bytes != nullptr ? &image : nullptr;
}
