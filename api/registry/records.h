// The key and value information records of the native registry services:
// offsets of the published structures, one layout for both bitnesses but
// the alignment of a full value record's data. The tests check them
// against mingw-w64's headers.
#pragma once

#include <cstdint>

namespace apiregistry {

// KEY_INFORMATION_CLASS and KEY_VALUE_INFORMATION_CLASS.
constexpr uint32_t kKeyBasicInformation = 0;
constexpr uint32_t kKeyNodeInformation = 1;
constexpr uint32_t kKeyFullInformation = 2;
constexpr uint32_t kKeyValueBasicInformation = 0;
constexpr uint32_t kKeyValueFullInformation = 1;
constexpr uint32_t kKeyValuePartialInformation = 2;

// KEY_BASIC_INFORMATION.
constexpr uint32_t kKeyBasicLastWriteTime = 0;
constexpr uint32_t kKeyBasicTitleIndex = 8;
constexpr uint32_t kKeyBasicNameLength = 12;
constexpr uint32_t kKeyBasicName = 16;

// KEY_NODE_INFORMATION: the class follows the name.
constexpr uint32_t kKeyNodeLastWriteTime = 0;
constexpr uint32_t kKeyNodeTitleIndex = 8;
constexpr uint32_t kKeyNodeClassOffset = 12;
constexpr uint32_t kKeyNodeClassLength = 16;
constexpr uint32_t kKeyNodeNameLength = 20;
constexpr uint32_t kKeyNodeName = 24;

// KEY_FULL_INFORMATION.
constexpr uint32_t kKeyFullLastWriteTime = 0;
constexpr uint32_t kKeyFullTitleIndex = 8;
constexpr uint32_t kKeyFullClassOffset = 12;
constexpr uint32_t kKeyFullClassLength = 16;
constexpr uint32_t kKeyFullSubKeys = 20;
constexpr uint32_t kKeyFullMaxNameLen = 24;
constexpr uint32_t kKeyFullMaxClassLen = 28;
constexpr uint32_t kKeyFullValues = 32;
constexpr uint32_t kKeyFullMaxValueNameLen = 36;
constexpr uint32_t kKeyFullMaxValueDataLen = 40;
constexpr uint32_t kKeyFullClass = 44;

// KEY_VALUE_BASIC_INFORMATION.
constexpr uint32_t kValueBasicTitleIndex = 0;
constexpr uint32_t kValueBasicType = 4;
constexpr uint32_t kValueBasicNameLength = 8;
constexpr uint32_t kValueBasicName = 12;

// KEY_VALUE_FULL_INFORMATION: the data at DataOffset, the end of the name
// rounded up to a pointer's size.
constexpr uint32_t kValueFullTitleIndex = 0;
constexpr uint32_t kValueFullType = 4;
constexpr uint32_t kValueFullDataOffset = 8;
constexpr uint32_t kValueFullDataLength = 12;
constexpr uint32_t kValueFullNameLength = 16;
constexpr uint32_t kValueFullName = 20;
constexpr uint32_t kValueFullDataAlign32 = 4;
constexpr uint32_t kValueFullDataAlign64 = 8;

// KEY_VALUE_PARTIAL_INFORMATION.
constexpr uint32_t kValuePartialTitleIndex = 0;
constexpr uint32_t kValuePartialType = 4;
constexpr uint32_t kValuePartialDataLength = 8;
constexpr uint32_t kValuePartialData = 12;

}  // namespace apiregistry
