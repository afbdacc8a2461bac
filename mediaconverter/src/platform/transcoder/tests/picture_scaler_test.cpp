// Scaling into a rectangle of the canvas: a picture shrunk to a quarter or less goes through the
// 2x2 halving first, and must land where and look as the direct bicubic scale does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

extern "C" {
#include <libswscale/swscale.h>
}

#include "picture_scaler.h"

namespace {

AvFramePtr makeFrame(int width, int height, int format = AV_PIX_FMT_YUV420P) {
    AvFramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    return frame;
}

int planeWidth(const AVFrame& f, int plane) { return plane == 0 ? f.width : (f.width + 1) / 2; }
int planeHeight(const AVFrame& f, int plane) { return plane == 0 ? f.height : (f.height + 1) / 2; }
uint8_t& at(AVFrame& f, int plane, int x, int y) { return f.data[plane][y * f.linesize[plane] + x]; }

// Smooth gradients with fine texture and noise on top: what a camera shows, and what aliases.
AvFramePtr cameraPicture(int width, int height, unsigned seed) {
    AvFramePtr frame = makeFrame(width, height);
    std::mt19937 random(seed);
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < planeHeight(*frame, plane); ++y)
            for (int x = 0; x < planeWidth(*frame, plane); ++x) {
                const double v = 128 + 60 * std::sin(x * 0.011 + plane) * std::cos(y * 0.017) +
                                 30 * std::sin(x * 0.9 + y * 0.4) + int(random() % 21) - 10;
                at(*frame, plane, x, y) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return frame;
}

TEST(PictureScalerTest, HalvingAveragesEachTwoByTwoExactly) {
    // 68 wide: 34 halved luma pixels and 17 chroma ones, beyond the 16 done at a time.
    AvFramePtr source = cameraPicture(68, 24, 1);
    AvFramePtr band = makeFrame(34, 8);
    for (const int first : {0, 4}) {
        SCOPED_TRACE(first);
        halvePictureRows(*source, first, 8, *band);
        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane ? 1 : 0;
            for (int y = 0; y < 8 >> shift; ++y)
                for (int x = 0; x < 34 >> shift; ++x) {
                    const int sy = 2 * ((first >> shift) + y);
                    const int sum = at(*source, plane, 2 * x, sy) + at(*source, plane, 2 * x + 1, sy) +
                                    at(*source, plane, 2 * x, sy + 1) + at(*source, plane, 2 * x + 1, sy + 1);
                    ASSERT_EQ(at(*band, plane, x, y), (sum + 2) / 4) << "plane " << plane << " x " << x << " y " << y;
                }
        }
    }
}

TEST(PictureScalerTest, ShrunkPictureLandsInItsRectangleAsTheDirectScaleDoes) {
    struct Case {
        int width, height;  // source
        PictureRect rect;
    };
    const Case cases[] = {
        {1280, 720, {1006, 18, 256, 144}},  // a camera as companion: halved
        {1920, 1080, {1006, 18, 256, 144}}, // a share as companion: halved
        {1278, 718, {1006, 18, 256, 144}},  // not a multiple of 4: scaled directly
        {1920, 1080, {0, 0, 1280, 720}},    // a share as the main picture: scaled directly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        AvFramePtr source = cameraPicture(c.width, c.height, 2);
        AvFramePtr canvas = makeFrame(1280, 720);
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < planeHeight(*canvas, plane); ++y)
                for (int x = 0; x < planeWidth(*canvas, plane); ++x) at(*canvas, plane, x, y) = 7;
        PictureScaler scaler;
        ASSERT_TRUE(scaler.draw(*source, *canvas, c.rect));
        ASSERT_TRUE(scaler.draw(*source, *canvas, c.rect));  // the kept context and band serve again

        // The direct bicubic scale of the whole picture, as FFmpeg's command line makes it.
        AvFramePtr direct = makeFrame(c.rect.width, c.rect.height);
        SwsContext* sws = sws_getContext(c.width, c.height, AV_PIX_FMT_YUV420P, c.rect.width, c.rect.height,
                                         AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        sws_scale(sws, source->data, source->linesize, 0, c.height, direct->data, direct->linesize);
        sws_freeContext(sws);

        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane ? 1 : 0;
            double difference = 0;
            int worst = 0, outside = 0;
            for (int y = 0; y < planeHeight(*canvas, plane); ++y)
                for (int x = 0; x < planeWidth(*canvas, plane); ++x) {
                    const int rx = x - (c.rect.x >> shift), ry = y - (c.rect.y >> shift);
                    const bool inside = rx >= 0 && ry >= 0 && rx < c.rect.width >> shift && ry < c.rect.height >> shift;
                    if (!inside) {
                        outside += at(*canvas, plane, x, y) != 7;
                        continue;
                    }
                    const int d = std::abs(at(*canvas, plane, x, y) - at(*direct, plane, rx, ry));
                    difference += d;
                    worst = std::max(worst, d);
                }
            EXPECT_EQ(outside, 0) << "plane " << plane << ": pixels written outside the rectangle";
            const double mean = difference / ((c.rect.width >> shift) * (c.rect.height >> shift));
            EXPECT_LT(mean, 1.5) << "plane " << plane;
            EXPECT_LT(worst, 24) << "plane " << plane;
        }
    }
}

}  // namespace
