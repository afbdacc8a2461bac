#ifndef TRANSCODER_PICTURE_GEOMETRY_H
#define TRANSCODER_PICTURE_GEOMETRY_H

// Where pictures land in the output frame. Every edge is even so that 4:2:0 chroma lines up.
struct PictureRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const PictureRect&) const = default;
};

// Display width of a picture whose pixels have the aspect sarNum:sarDen (0 or invalid: square).
int displayWidth(int width, int sarNum, int sarDen);

// The largest rectangle of the picture's aspect that fits the box, centred in it.
PictureRect fitPicture(int pictureWidth, int pictureHeight, int boxWidth, int boxHeight);

// The picture in picture of the given height in the top-right corner of the frame, kept a small
// margin from both edges; narrowed (keeping its aspect) when it would be wider than the frame.
PictureRect companionPicture(int pictureWidth, int pictureHeight, int frameWidth, int frameHeight, int companionHeight);

// The margin between the picture in picture and the frame's edges.
int companionMargin(int frameHeight);

// The output frame pictures are composed in, and the two places a picture can take in it.
struct CanvasGeometry {
    int width = 0;
    int height = 0;
    int companionHeight = 0;
};
enum class CanvasRole { Main, Companion };

// Where a picture of that display size lands in the canvas in that role.
PictureRect canvasRect(int pictureWidth, int pictureHeight, CanvasRole role, const CanvasGeometry& canvas);

#endif
