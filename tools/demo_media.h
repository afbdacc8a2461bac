#ifndef TOOLS_DEMO_MEDIA_H
#define TOOLS_DEMO_MEDIA_H

// Media generated in code for the demo meeting: no input files are needed.

#include <cstdint>
#include <vector>

namespace demo {

// A camera-like I420 picture: a moving gradient with a bouncing block; `seed` tells the
// two cameras apart.
void CameraPicture(int width, int height, int frame, int seed, std::vector<uint8_t>& i420);

// A screen-like BGRA picture: a slide with a title bar, text lines and a moving cursor.
void SharePicture(int width, int height, int frame, std::vector<uint8_t>& bgra);

// 20 ms of 16-bit mono PCM: a voice-like tone of `pitch` Hz, amplitude-modulated in
// syllables; `t0` is the position in samples.
void SpeechFrame(int sampleRate, double pitch, int64_t t0, std::vector<int16_t>& pcm);

}  // namespace demo

#endif
