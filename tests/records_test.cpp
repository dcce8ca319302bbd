// The records cross the library boundary as raw bytes at the host's offsets.
#include "driver/Driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Records, SetComInfoChangesOnlyTheTwoHostWords)
{
    unsigned char raw[96];
    for (size_t i = 0; i < sizeof raw; ++i)
        raw[i] = static_cast<unsigned char>(0xA0 + i);
    unsigned char before[sizeof raw];
    std::memcpy(before, raw, sizeof raw);

    ::SetComInfo(reinterpret_cast<ComInfo*>(raw));

    for (size_t i = 0; i < sizeof raw; ++i) {
        const bool isHostWord = (i >= 40 && i < 44) || (i >= 52 && i < 56);
        EXPECT_EQ(raw[i], isHostWord ? 0 : before[i]) << "byte " << i;
    }
}

TEST(Records, ComInfoFieldsAtTheHostsOffsets)
{
    unsigned char raw[76] = {};
    auto put = [&](int offset, int value) { std::memcpy(raw + offset, &value, 4); };
    put(16, 64); put(24, 3); put(28, 2); put(36, 1); put(56, 1); put(60, 9); put(64, 2); put(72, 77);
    const auto* info = reinterpret_cast<const ComInfo*>(raw);
    EXPECT_EQ(info->blockWords, 64);
    EXPECT_EQ(info->defaultStation, 3);
    EXPECT_EQ(info->retryLimit, 2);
    EXPECT_EQ(info->multiStation, 1);
    EXPECT_EQ(info->useCompactFrame, 1);
    EXPECT_EQ(info->ownerTag, 9);
    EXPECT_EQ(info->commMode, 2);
    EXPECT_EQ(info->callbackArg, 77);
}

TEST(Records, QtMembersWidenOnlyByTheirPointer)
{
    // Twelve ints and three one-pointer Qt members; on i386 exactly the host's 60 and 92 bytes.
    EXPECT_EQ(sizeof(PlcVar), 12 * sizeof(int) + 3 * sizeof(void*));
    EXPECT_EQ(sizeof(ComPacket), sizeof(void*) + 4 * sizeof(int) + sizeof(PlcVar) + 3 * sizeof(int)
                                     + (sizeof(void*) == 8 ? 4 : 0));
}

}  // namespace
