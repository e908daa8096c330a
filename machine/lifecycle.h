// Creation and teardown of a machine: the record with its volumes, registry
// and network, the sample placed in its file system and started as a process
// with its first thread, and the order in which everything is freed. The
// host's entry points are EmuCreateMachine and EmuDestroyMachine
// (machine/machine.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/emu.h"
#include "nt/nt.h"

// Null when the record or its volumes cannot be had.
EmuMachine* EmuAllocMachine(const RunConfig* config);
// Points the loader's hooks at the process and debugging layers.
void EmuSetMachineHooks(EmuMachine* machine);
// 0, or a 0xE001xxxx result of EmuCreateMachine.
int32_t EmuPlaceSample(EmuMachine* machine, SampleRecord* sample);
// A memory stream over the host's buffer (not copied), else the host file
// opened read-only; the record then owns the stream (flag 0x100).
NTSTATUS EmuOpenSampleStream(SampleRecord* sample);
// Destroys the stream when the record owns it (flag 0x100), once.
void EmuReleaseSampleStream(SampleRecord* sample);
// Chooses the guest path in the record's path buffer.
NTSTATUS EmuPickSamplePath(SampleRecord* sample);
// The path on drive C: a drive letter replaced, any other path put under C:\.
NTSTATUS EmuForceDriveC(char* out, size_t capacity, const char* path);
// 0, or a 0xE001xxxx result of EmuCreateMachine.
int32_t EmuStartSample(EmuMachine* machine, ProcessStartRecord* start, EmuProcess** process,
                       EmuThread** thread);
// Ends every thread without events, tears every process down and frees
// every object, the file system, registry, network, events and the record.
void EmuFreeMachine(EmuMachine* machine);
