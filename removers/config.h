// Values the removers need that are ours to choose rather than the families':
// texts a sample carries that we stand in for, and addresses a deployment
// sets. Each says why it is what it is.
#pragma once

#include <cstdint>

// Prepender: the least a WriteFile call must write for its buffer to count as
// the host image the virus writes out. The buffer has to hold the "MZ" it
// starts with; an empty write kept as the host would empty the file.
constexpr uint32_t kWrittenImageLeast = 2;
