#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "remover/engine.h"
#include "tests/support/pe_kit.h"

namespace {

using scx_test::Bytes;

struct SignatureCase {
    const char* signature;
    Bytes bytes;
    bool match;
};

TEST(MatchHexSignature, CaseTable) {
    const SignatureCase cases[] = {
        {"", {}, true},
        {"", {0x12}, true},
        {"E8", {0xE8, 0x00}, true},
        {"e8", {0xE8}, true},
        {"E8", {0xE9}, false},
        {"E8----0000", {0xE8, 0x12, 0x34, 0x00, 0x00}, true},
        {"E8----0000", {0xE8, 0x12, 0x34, 0x00, 0x01}, false},
        {"5-", {0x50}, true},
        {"5-", {0x5F}, true},
        {"5-", {0x60}, false},
        {"-5", {0x05}, true},
        {"-5", {0xF5}, true},
        {"-5", {0x56}, false},
        // "??" lets the byte stand here or one further on.
        {"??C3", {0xC3}, true},
        {"??C390", {0xC3, 0x90}, true},
        {"??C390", {0x00, 0xC3, 0x90}, true},
        {"??C390", {0x00, 0xC3, 0x91}, false},
        {"??C3", {0x00, 0x00, 0xC3}, false},
        {"90??C3", {0x90, 0x00, 0xC3}, true},
        // Other characters count as 0.
        {"Z0", {0x00}, true},
        {"0G", {0x00}, true},
        {"?0", {0x00}, true},
        // Never past the bytes given.
        {"E800", {0xE8}, false},
        {"--", {}, false},
        {"??C3", {}, false},
        {"??C3", {0x00}, false},
        // Broken signatures match nothing.
        {"E", {0xE0}, false},
        {"E8E", {0xE8, 0xE0}, false},
        {"??", {0x00}, false},
        {"??C", {0xC0}, false},
    };
    for (const SignatureCase& c : cases) {
        // Exactly sized copies: a read past either end shows under ASan.
        auto bytes = std::make_unique<uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        const size_t length = std::char_traits<char>::length(c.signature);
        auto signature = std::make_unique<char[]>(length + 1);
        std::copy(c.signature, c.signature + length + 1, signature.get());
        EXPECT_EQ(MatchHexSignature(bytes.get(), c.bytes.size(),
                                    signature.get()),
                  c.match)
            << '"' << c.signature << '"';
    }
}

}  // namespace
