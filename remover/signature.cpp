#include "remover/engine.h"

namespace {

// Characters that are no hex digit count as 0.
uint8_t Digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    return 0;
}

}  // namespace

bool MatchHexSignature(const uint8_t* bytes, size_t length, const char* signature) {
    size_t at = 0;
    for (const char* pair = signature; pair[0] != '\0'; pair += 2) {
        // A lone last character, or "??" without its byte, is a broken
        // signature: it matches nothing rather than read past its end.
        if (pair[1] == '\0') {
            return false;
        }
        if (pair[0] == '?' && pair[1] == '?') {
            if (pair[2] == '\0' || pair[3] == '\0') {
                return false;
            }
            const uint8_t value = static_cast<uint8_t>(Digit(pair[2]) << 4 | Digit(pair[3]));
            if (at < length && bytes[at] == value) {
                at += 1;
            } else if (at + 1 < length && bytes[at + 1] == value) {
                at += 2;
            } else {
                return false;
            }
            pair += 2;
            continue;
        }
        if (at >= length) {
            return false;
        }
        const uint8_t byte = bytes[at++];
        if (pair[0] == '-' && pair[1] == '-') {
            continue;
        }
        if (pair[0] == '-') {
            if ((byte & 0x0F) != Digit(pair[1])) {
                return false;
            }
        } else if (pair[1] == '-') {
            if ((byte >> 4) != Digit(pair[0])) {
                return false;
            }
        } else if (byte != (Digit(pair[0]) << 4 | Digit(pair[1]))) {
            return false;
        }
    }
    return true;
}
