/*
 * Checks that a new engine handle starts out empty, that creating and destroying it leaves the
 * global engine record alone, and that a null handle can be destroyed. The record is filled with a
 * pattern, copied, compared after the create and destroy pair, then zeroed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BTEDriverLib.h"
#include "dsp/state.h"
#include "engine/handle.h"

namespace {

TEST(Lifecycle, DestroyIgnoresANullHandle)
{
    // Returning at all is the pass; a crash is the failure.
    BTEDriverLib_Destroy(nullptr);
    SUCCEED();
}

TEST(Lifecycle, CreateGivesAZeroedHandleAndTouchesNoEngineState)
{
    // Fill the record with a pattern: Create and Destroy must leave it byte for byte.
    std::memset(&thisBTE, 0x5a, sizeof thisBTE);
    std::vector<unsigned char> before(sizeof thisBTE);
    std::memcpy(before.data(), &thisBTE, sizeof thisBTE);

    EngineHandle* handle = BTEDriverLib_Create();
    // ASSERT ends the test on null, before the checks below dereference the handle.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->running, 0);
    EXPECT_EQ(handle->bufferPool, nullptr);
    EXPECT_EQ(handle->nextBuffer, 0);
    EXPECT_EQ(handle->waveOutHandle, nullptr);
    EXPECT_EQ(handle->bufferCount, 0);
    EXPECT_EQ(handle->bufferBytes, 0u);
    EXPECT_EQ(handle->floatBlock, nullptr);
    EXPECT_EQ(handle->pcmBlock, nullptr);
    EXPECT_TRUE(handle->previousDefaultEndpointId.empty());
    EXPECT_EQ(handle->outputDeviceIndex, 0u);
    EXPECT_TRUE(handle->outputDeviceName.empty());
    EXPECT_EQ(handle->transport, nullptr);
    EXPECT_EQ(handle->readPosition, 0u);
    EXPECT_FALSE(handle->audioThread.joinable());
    EXPECT_EQ(handle->audioThreadId, 0u);
    EXPECT_EQ(handle->bufferEvent, nullptr);
    EXPECT_EQ(handle->transferVolume, 0);
    EXPECT_EQ(handle->volumeMoved, 0);
    BTEDriverLib_Destroy(handle);

    EXPECT_EQ(std::memcmp(before.data(), &thisBTE, sizeof thisBTE), 0);
    // The record is global, so the pattern would otherwise reach tests that run later in this
    // process.
    std::memset(&thisBTE, 0, sizeof thisBTE);
}

}  // namespace
