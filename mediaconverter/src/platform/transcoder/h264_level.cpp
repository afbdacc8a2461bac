/*
 * Checks a picture's size and rate against a table of H.264 level limits. Sizes are counted in
 * macroblocks of 16x16 pixels, and the table is scanned from its low end, so the first row that
 * passes is the lowest usable level; the rows must stay in increasing order for that.
 */
#include "h264_level.h"

#include <cstdint>

namespace {

struct LevelLimits {
    int idc;
    int64_t maxMacroblocksPerSecond;
    int64_t maxFrameMacroblocks;
};

// Table A-1 of H.264, in increasing order (level 1b, idc 9, shares level 1's frame limits).
constexpr LevelLimits kLevels[] = {
    {9, 1485, 99},       {10, 1485, 99},       {11, 3000, 396},       {12, 6000, 396},       {13, 11880, 396},
    {20, 11880, 396},    {21, 19800, 792},     {22, 20250, 1620},     {30, 40500, 1620},     {31, 108000, 3600},
    {32, 216000, 5120},  {40, 245760, 8192},   {41, 245760, 8192},    {42, 522240, 8704},    {50, 589824, 22080},
    {51, 983040, 36864}, {52, 2073600, 36864}, {60, 4177920, 139264}, {61, 8355840, 139264}, {62, 16711680, 139264},
};

bool fits(const LevelLimits& level, int64_t widthMbs, int64_t heightMbs, double framesPerSecond) {
    const int64_t frame = widthMbs * heightMbs;
    // Neither side may exceed sqrt(8 * MaxFS) macroblocks.
    const int64_t side = 8 * level.maxFrameMacroblocks;
    // The area test alone would admit a very long, thin picture, hence the side tests; comparing
    // squares avoids a root.
    return frame <= level.maxFrameMacroblocks && widthMbs * widthMbs <= side && heightMbs * heightMbs <= side &&
           static_cast<double>(frame) * framesPerSecond <= static_cast<double>(level.maxMacroblocksPerSecond);
}

}  // namespace

bool isH264Level(int levelIdc) {
    for (const LevelLimits& level : kLevels)
        if (level.idc == levelIdc) return true;
    return false;
}

int h264LevelFloor(int requestedLevelIdc, int width, int height, double framesPerSecond) {
    // Rounded up, as a partly covered macroblock still counts whole: 1080 rows make 68. For
    // 1920x1080 at 30 with level 31 requested, 120 * 68 = 8160 macroblocks exceed levels 31 and
    // 32; level 40 allows 8192, and 245760 a second against the 244800 needed.
    const int64_t widthMbs = (int64_t{width} + 15) / 16, heightMbs = (int64_t{height} + 15) / 16;
    for (const LevelLimits& level : kLevels)
        if (level.idc >= requestedLevelIdc && fits(level, widthMbs, heightMbs, framesPerSecond)) return level.idc;
    return 0;
}
