// Mixer volume: the percent <-> raw mapping, and clean failure without a card.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include "engines/mixerUtils.h"

namespace {

TEST(MixerTest, PercentRawMapping) {
    const struct {
        long Raw, Min, Max;
        int Percent;
    } toPercent[] = {
        {32768, 0, 65535, 50}, {0, 0, 65535, 0},   {65535, 0, 65535, 100},
        {60, 10, 110, 50},     {1, 0, 200, 0},      // 0.5 -> 0 (even)
        {3, 0, 200, 2},                             // 1.5 -> 2 (even)
        {-5, 0, 100, 0},       {500, 0, 100, 100},  // out of range values are clamped
        {5, 7, 7, 0},                               // empty range
    };
    for (const auto& c : toPercent)
        EXPECT_EQ(c.Percent, MixerRawToPercent(c.Raw, c.Min, c.Max))
            << c.Raw << " in " << c.Min << ".." << c.Max;

    const struct {
        int Percent;
        long Min, Max, Raw;
    } toRaw[] = {
        {50, 0, 65535, 32768},  // 32767.5 -> even neighbour
        {100, 0, 65535, 65535}, {0, 0, 65535, 0}, {100, 10, 110, 110},
        {0, 10, 110, 10},       {50, 0, 87, 44},  // 43.5 -> 44
        {30, 0, 87, 26},                          // 26.1
        {150, 0, 31, 31},       {-3, 0, 31, 0},
    };
    for (const auto& c : toRaw)
        EXPECT_EQ(c.Raw, MixerPercentToRaw(c.Percent, c.Min, c.Max))
            << c.Percent << "% of " << c.Min << ".." << c.Max;
}

TEST(MixerTest, NoCardLeavesPresetAndChangesNothing) {
    int card = -1;
    if (snd_card_next(&card) == 0 && card >= 0)
        GTEST_SKIP() << "this machine has a sound card; its volume is left alone";
    int play = 10, rec = 10;
    EXPECT_FALSE(GetPlayVolume(play));
    EXPECT_FALSE(GetRecordVolume(rec));
    EXPECT_EQ(10, play);
    EXPECT_EQ(10, rec);
    EXPECT_FALSE(SetPlayVolume(50));
    EXPECT_FALSE(SetRecordVolume(50));
}

}  // namespace
