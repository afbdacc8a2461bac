/*
 * Computes where a picture goes on a canvas, keeping its proportions. The main role gets the whole
 * canvas and the other a small picture in the top right corner, both sized by fitPicture.
 * Positions and sizes come out even, so that they fall on whole samples of I420's halved chroma
 * planes.
 */
#include "picture_geometry.h"

#include <algorithm>
#include <cstdint>

namespace {

int evenDown(int64_t value) { return static_cast<int>(value & ~int64_t{1}); }

// Rounds to the nearest even value, never below 2.
int evenNearest(int64_t value) { return static_cast<int>(std::max<int64_t>(2, (value + 1) & ~int64_t{1})); }

}  // namespace

int displayWidth(int width, int sarNum, int sarDen) {
    if (sarNum <= 0 || sarDen <= 0 || sarNum == sarDen) return width;
    // Adding half the divisor rounds to nearest: a width of 1440 at 4:3 gives (5760 + 1) / 3 =
    // 1920.
    const int64_t scaled = (int64_t{width} * sarNum + sarDen / 2) / sarDen;
    return static_cast<int>(std::clamp<int64_t>(scaled, 1, 1 << 20));
}

PictureRect fitPicture(int pictureWidth, int pictureHeight, int boxWidth, int boxHeight) {
    PictureRect rect;
    if (pictureWidth <= 0 || pictureHeight <= 0 || boxWidth < 2 || boxHeight < 2) return rect;
    const int64_t pw = pictureWidth, ph = pictureHeight, bw = evenDown(boxWidth), bh = evenDown(boxHeight);
    // Compares the two aspect ratios by cross-multiplying, in 64 bits. For 640x480 in 1280x720,
    // 460800 is below 614400, so the height is the full 720, the width 960 and x 160.
    if (pw * bh >= ph * bw) {
        // Wider than the box: full width, bars above and below.
        rect.width = static_cast<int>(bw);
        rect.height = std::min<int>(static_cast<int>(bh), evenNearest((ph * bw + pw / 2) / pw));
    } else {
        rect.height = static_cast<int>(bh);
        rect.width = std::min<int>(static_cast<int>(bw), evenNearest((pw * bh + ph / 2) / ph));
    }
    rect.x = evenDown((bw - rect.width) / 2);
    rect.y = evenDown((bh - rect.height) / 2);
    return rect;
}

int companionMargin(int frameHeight) { return std::max(2, evenDown(frameHeight / 40)); }

PictureRect companionPicture(int pictureWidth, int pictureHeight, int frameWidth, int frameHeight,
                             int companionHeight) {
    const int margin = companionMargin(frameHeight);
    const int boxWidth = frameWidth - 2 * margin;
    const int boxHeight = std::min(companionHeight, frameHeight - 2 * margin);
    PictureRect rect = fitPicture(pictureWidth, pictureHeight, boxWidth, boxHeight);
    // A frame too small to leave a box of 2x2 between the margins ends here.
    if (rect.empty()) return PictureRect{};
    // Replaces fitPicture's centred position, of which only the size is kept. In a 1280 wide frame
    // with margin 18, a picture 240 wide starts at 1022.
    rect.x = evenDown(frameWidth - margin - rect.width);
    rect.y = margin;
    return rect;
}

PictureRect canvasRect(int pictureWidth, int pictureHeight, CanvasRole role, const CanvasGeometry& canvas) {
    return role == CanvasRole::Main
               ? fitPicture(pictureWidth, pictureHeight, canvas.width, canvas.height)
               : companionPicture(pictureWidth, pictureHeight, canvas.width, canvas.height, canvas.companionHeight);
}
