// The configuration record's defaults.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/emu.h"
#include "streams/streams.h"

namespace {

TEST(RunConfig, InitGivesEveryDefault) {
    RunConfig config;
    std::memset(&config, 0xCC, sizeof config);
    ZamtorBasMemoryStream stream;
    EXPECT_TRUE(EmuInitRunConfig(&config, &stream));
    EXPECT_EQ(config.tscBase, 9892223587u);
    EXPECT_EQ(config.bootFileTime, 0x01C915933A787B40u);
    EXPECT_EQ(config.fixedFileTime, 0x01C86E32F07BBB40u);
    EXPECT_EQ(config.volumeSize, 0x8000000u);
    EXPECT_EQ(config.machineFlags, 0u);
    EXPECT_EQ(config.startUptime, 116061u);
    EXPECT_EQ(config.timeSlice, 0x10000u);
    EXPECT_EQ(config.poolQuota, 0x100000u);
    EXPECT_EQ(config.handleTableLimit, 64u);
    EXPECT_EQ(config.handleTableBase, 196u);
    EXPECT_EQ(config.framePoolLimit, 512u);
    EXPECT_EQ(config.threadLimit, 8u);
    EXPECT_EQ(config.processLimit, 2u);
    EXPECT_EQ(config.clientIdStartOffset, 231u);
    EXPECT_EQ(config.clientIdSeed, 0x3A575201u);
    EXPECT_EQ(config.regionLimit, 4096u);
    EXPECT_EQ(config.heapSizeLimit, 8192u);
    EXPECT_EQ(config.deviceLimit, 4096u);
    EXPECT_EQ(config.registryEntryLimit, 4096u);
    EXPECT_EQ(config.registryByteLimit, 0x100000u);
    EXPECT_EQ(config.socketListCapacity, 4096u);
    EXPECT_EQ(config.hostListLimit, 64u);
    EXPECT_STREQ(config.computerName, "KORVA");
    EXPECT_EQ(config.hostData, nullptr);
    EXPECT_EQ(config.hostWord, 0u);
    EXPECT_EQ(config.sampleProcessWord, 0u);
    EXPECT_EQ(config.sample.stream, &stream);
    EXPECT_EQ(config.sample.guestPath, nullptr);
    EXPECT_EQ(config.sample.flags, 0u);
    EXPECT_EQ(config.sample.pathBuffer[263], 0);
    EXPECT_EQ(config.start.imagePath, nullptr);
    EXPECT_EQ(config.start.flags, 0u);
}

}  // namespace
