// What the samples of the removers that follow the virus in the emulator
// share: benign stand-in virus code assembled by nasm at test time, a section
// added to a built host, and python3-pefile's reading of a result.
#pragma once

#include <cstdint>
#include <string>

#include "tests/removers/infection.h"
#include "tests/support/pe_kit.h"

namespace scx_test {

// Assembles nasm source (it gives its own `bits` and `org`) to flat bytes;
// fails the test when nasm does.
Bytes Nasm(const std::string& source);

// Header fields of a built PE32 image.
uint32_t OptionalHeaderOffset(const Bytes& pe);
uint32_t EntryPointOf(const Bytes& pe);
void SetEntryPoint(Bytes& pe, uint32_t rva);
// The section table entry of section `index`.
uint32_t SectionHeaderOffset(const Bytes& pe, uint32_t index);

struct AddedSection {
    uint32_t address;  // virtual address, image base included
    uint32_t rawPointer;
    uint32_t rawSize;
};
// The section the next AddSection call adds: where it will lie.
AddedSection NextSection(const Bytes& pe, uint32_t size);
// Appends a section holding `content` after the image's last one (its raw
// data padded to FileAlignment) and grows SizeOfImage; the host needs room
// for one more section header.
AddedSection AddSection(Bytes& pe, const Bytes& content, uint32_t characteristics);

// Fails the test unless python3-pefile reads the image without warnings
// (writable code and mostly zero contents apart) and finds its entry point.
void ExpectPefileReads(const Bytes& pe);

}  // namespace scx_test
