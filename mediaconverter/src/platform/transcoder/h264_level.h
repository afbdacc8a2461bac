#ifndef TRANSCODER_H264_LEVEL_H
#define TRANSCODER_H264_LEVEL_H

// H.264 levels (level_idc, e.g. 31 for 3.1) against the picture size and rate they allow.

bool isH264Level(int levelIdc);

// The requested level when pictures of this size and rate stay within it; otherwise the lowest
// higher level they fit, so that the stream never claims less than it needs (0 when none does).
int h264LevelFloor(int requestedLevelIdc, int width, int height, double framesPerSecond);

#endif
