/*
 * Checks the tables behind the user EQ knobs and the calls that move them. The table tests compare
 * positions with decibel, hertz and Q values. The knob tests move knobs on thisBTE and watch two
 * things together, the userEq bands and the global knob positions, which must both stay put when a
 * knob or position is unknown.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "dsp/state.h"
#include "presets/defaults.h"
#include "presets/knobs.h"

namespace {

TEST(KnobTables, GainPositionsStepByHalfADecibelFromMinus12)
{
    // Emptied first, so that the values checked can only come from the build call and not from an
    // earlier initialisation.
    std::memset(gKnobTable, 0, sizeof gKnobTable);
    buildGKnobTable();
    for (int i = 0; i < kGKnobPositions; ++i) {
        // The dB values are multiples of 0.5, exact in single precision, so
        // stepping them in floats gives the decimal value itself.
        const double dB = -12.0 + 0.5 * i;
        EXPECT_EQ(gKnobTable[i], static_cast<float>(std::pow(10.0, dB / 20.0))) << i;
    }
    // Position 24 is -12 + 24 * 0.5 = 0 dB, which is a factor of exactly 1.
    EXPECT_EQ(gKnobTable[24], 1.0f);
    // The decimal values rounded to seven significant digits: within half a unit of the last one.
    EXPECT_NEAR(gKnobTable[0], 0.2511886, 5e-8);
    EXPECT_NEAR(gKnobTable[60], 7.943282, 5e-7);
}

TEST(KnobTables, FrequencyAndQPositionsSplitAtTheBandsMeetingPoint)
{
    const struct {
        const char* name;
        float value, expected;
    } cases[] = {
        {"Fc 0", fcKnobTable[0], 28}, {"Fc 29, last of band 0", fcKnobTable[29], 800},
        {"Fc 30, first of band 1", fcKnobTable[30], 900}, {"Fc 57", fcKnobTable[57], 20000},
        {"Q 0", qKnobTable[0], 0.4f}, {"Q 4", qKnobTable[4], 0.8f}, {"Q 15", qKnobTable[15], 8.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
    for (int p = 0; p < kFcKnobPositions; ++p) {
        EXPECT_EQ(fcKnobTable[p], std::trunc(fcKnobTable[p])) << "whole hertz at " << p;
        // Position 0 has no predecessor; the rest must rise strictly, so no frequency appears
        // twice.
        if (p > 0) {
            EXPECT_GT(fcKnobTable[p], fcKnobTable[p - 1]) << p;
        }
    }
}

// Knob numbers outside 0, 1, 10, 11 and positions outside a table would index
// past the band and table arrays: such calls change nothing.
TEST(Knobs, UnknownKnobsAndPositionsOutsideTheTablesAreIgnored)
{
    initEngine();
    // The unknown knobs come with position 3, valid in the tables, and the bad positions with
    // knobs 0 and 1, which exist. Each case thus has one reason to be ignored.
    const struct {
        const char* name;
        int32_t knob, position;
    } cases[] = {
        {"knob 2", 2, 3},        {"knob 9", 9, 3},           {"knob 12", 12, 3},
        {"knob -1", -1, 3},      {"knob INT_MIN", INT_MIN, 3}, {"position -1", 0, -1},
        {"position INT_MAX", 1, INT_MAX},
    };
    // Taken once, before the loop: a change made by one case would show in the later ones too.
    const BellSection before[2] = {thisBTE.userEq[0], thisBTE.userEq[1]};
    const int32_t positions[] = {fcKnobIndex[0], fcKnobIndex[1], qKnobIndex[0], qKnobIndex[1], gKnobIndex[0],
                                 gKnobIndex[1]};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moveFcKnob(thisBTE, c.knob, c.position);
        moveQKnob(thisBTE, c.knob, c.position);
        moveGKnob(thisBTE, c.knob, c.position);
        EXPECT_EQ(std::memcmp(before, thisBTE.userEq, sizeof before), 0);
        const int32_t after[] = {fcKnobIndex[0], fcKnobIndex[1], qKnobIndex[0], qKnobIndex[1], gKnobIndex[0],
                                 gKnobIndex[1]};
        EXPECT_EQ(std::memcmp(positions, after, sizeof after), 0);
    }
    // Each table's first position past its end.
    moveFcKnob(thisBTE, 1, kFcKnobPositions);
    // The tables differ in length, so each gets its own end; the valid positions run from 0 to one
    // below the constant.
    moveQKnob(thisBTE, 1, kQKnobPositions);
    moveGKnob(thisBTE, 1, kGKnobPositions);
    EXPECT_EQ(std::memcmp(before, thisBTE.userEq, sizeof before), 0);
    // Asking for an unknown knob gives -1, which cannot be mistaken for a table position.
    for (int32_t knob : {2, 9, 12, -1}) {
        EXPECT_EQ(fcKnobPosition(knob), -1) << knob;
        EXPECT_EQ(qKnobPosition(knob), -1) << knob;
        EXPECT_EQ(gKnobPosition(knob), -1) << knob;
    }
}

TEST(Knobs, TheGainKnobBeforeAnyInitialisationBuildsItsTable)
{
    // An all-zero table stands for a program in which nothing has built it yet. Without the build,
    // position 60 would store a gain of 0.
    std::memset(gKnobTable, 0, sizeof gKnobTable);
    thisBTE.userEq[1].g = 1.0f;
    moveGKnob(thisBTE, 11, 60);
    // Position 60 is -12 + 30 = 18 dB, a factor of about 7.94. Knob 11 moves band 1, whose
    // position is then read back under number 1.
    EXPECT_EQ(thisBTE.userEq[1].g, static_cast<float>(std::pow(10.0, 18.0 / 20.0)));
    EXPECT_EQ(gKnobPosition(1), 60);
}

}  // namespace
