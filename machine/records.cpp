// The machine's configuration record and its defaults.
#include "machine/emu.h"

bool EmuInitRunConfig(RunConfig* config, ZamtorBasSeekableStream* sampleStream) {
    *config = RunConfig{};
    config->tscBase = 9892223587;
    config->bootFileTime = 0x01C915933A787B40;   // 2008-09-13 11:24:04.212
    config->fixedFileTime = 0x01C86E32F07BBB40;  // 2008-02-13 11:24:04.212
    config->volumeSize = 0x8000000;
    config->startUptime = 116061;
    config->timeSlice = 0x10000;
    config->poolQuota = 0x100000;
    config->handleTableLimit = 64;
    config->handleTableBase = 196;
    config->framePoolLimit = 512;
    config->threadLimit = 8;
    config->processLimit = 2;
    config->clientIdStartOffset = 231;
    config->clientIdSeed = 0x3A575201;
    config->regionLimit = 4096;
    config->heapSizeLimit = 8192;
    config->deviceLimit = 4096;
    config->registryEntryLimit = 4096;
    config->registryByteLimit = 0x100000;
    config->socketListCapacity = 4096;
    config->hostListLimit = 64;
    config->computerName = "KORVA";
    config->sample.stream = sampleStream;
    return true;
}
