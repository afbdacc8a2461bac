/*
 * Computes pictures and sound by formula. Each function depends only on its arguments and keeps no
 * state, so frames can be made in any order and come out the same again. The caller's vector is
 * resized to fit and can be reused from frame to frame.
 */
#include "demo_media.h"

#include <cmath>

namespace demo {

void CameraPicture(int width, int height, int frame, int seed, std::vector<uint8_t>& i420) {
    // Rounded up, so that an odd last column or row still has chroma: a width of 5 gives 3.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    i420.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* y = i420.data();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    // Moves 9 pixels a frame and wraps before the block would leave the picture. The width has to
    // be greater than 160; at 640, bx runs from 0 to 479.
    const int bx = (frame * 9 + seed * 200) % (width - 160);
    // The sine is shifted into 0..1, which keeps the block between the top and bottom edges.
    const int by = static_cast<int>((std::sin(frame * 0.07 + seed) * 0.5 + 0.5) * (height - 160));
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            bool block = col >= bx && col < bx + 160 && row >= by && row < by + 160;
            // The gradient reaches at most 40 + 119 + 39 = 198, so the block at 235 stands out
            // everywhere.
            y[static_cast<size_t>(row) * width + col] =
                block ? 235 : static_cast<uint8_t>(40 + ((col + frame * 3) % 256) * 120 / 256 + row * 40 / height);
        }
    for (int row = 0; row < ch; ++row)
        for (int col = 0; col < cw; ++col) {
            u[static_cast<size_t>(row) * cw + col] =
                static_cast<uint8_t>(seed ? 90 + row * 60 / ch : 160 - col * 60 / cw);
            v[static_cast<size_t>(row) * cw + col] =
                static_cast<uint8_t>(seed ? 170 - col * 50 / cw : 100 + row * 50 / ch);
        }
}

void SharePicture(int width, int height, int frame, std::vector<uint8_t>& bgra) {
    bgra.assign(static_cast<size_t>(width) * height * 4, 0);
    const int slide = frame / 25;  // a new slide every five seconds at 5 fps
    const int cursorX = (frame * 37) % width, cursorY = (frame * 23) % height;
    for (int row = 0; row < height; ++row) {
        uint8_t* line = bgra.data() + static_cast<size_t>(row) * width * 4;
        for (int col = 0; col < width; ++col) {
            uint8_t b = 245, g = 245, r = 245;
            if (row < height / 8) {
                // The cast wraps at 256: slide 3 gives 240, slide 4 gives 280 and thus 24.
                b = static_cast<uint8_t>(120 + slide * 40);
                g = 60;
                r = 30;
            } else if ((row / 24) % 2 == 0 && row % 24 > 6 && col > width / 10 &&
                       col < width / 10 + ((row * 7919 + slide * 131) % (width * 7 / 10)) && (col / 11) % 7 != 0) {
                b = g = r = 40;  // a line of "text"
            }
            // Tested last, so the cursor covers both title bar and text.
            if (std::abs(col - cursorX) < 6 && std::abs(row - cursorY) < 6) b = g = r = 0;
            line[col * 4 + 0] = b;
            line[col * 4 + 1] = g;
            line[col * 4 + 2] = r;
            line[col * 4 + 3] = 255;
        }
    }
}

void SpeechFrame(int sampleRate, double pitch, int64_t t0, std::vector<int16_t>& pcm) {
    const int n = sampleRate / 50;
    pcm.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Time counts from the start of the stream, so frames join without a jump when t0 advances
        // by n, 960 at 48000 Hz.
        const double t = static_cast<double>(t0 + i) / sampleRate;
        const double syllable = std::max(0.0, std::sin(2 * M_PI * 3.0 * t));  // about six syllables a second
        const double voice = std::sin(2 * M_PI * pitch * t) + 0.4 * std::sin(2 * M_PI * 2 * pitch * t) +
                             0.2 * std::sin(2 * M_PI * 3 * pitch * t);
        // The three tones add up to less than 1.6, so the peak stays below 9600 and fits 16 bits.
        pcm[static_cast<size_t>(i)] = static_cast<int16_t>(voice * syllable * 6000.0);
    }
}

}  // namespace demo
