// HRESULTs of Win32 errors as the COM storage handlers report them: the
// storage facility (3) for the errors it has codes for, FACILITY_WIN32 (7)
// for the rest.
#include "machine/exceptions.h"

uint32_t EmuWin32ErrorToHresult(uint32_t error) {
    constexpr uint32_t kStorage = 0x80030000;
    if (error == 0 || (error & 0x80000000))
        return error;
    switch (error) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 18: case 19:
        case 25: case 29: case 30: case 32: case 33:
            return kStorage | error;
        case 39: case 112:
            return kStorage | 0x70;
        case 65:
            return kStorage | 0x05;
        case 80: case 183:
            return kStorage | 0x50;
        case 87:
            return kStorage | 0x57;
        case 123: case 161: case 206:
            return kStorage | 0xFC;
        case 1004:
            return kStorage | 0xFF;
        case 1920:
            return kStorage | 0x109;
        default:
            return 0x80070000 | (error & 0xFFFF);
    }
}
