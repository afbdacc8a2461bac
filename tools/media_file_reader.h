#ifndef TOOLS_MEDIA_FILE_READER_H
#define TOOLS_MEDIA_FILE_READER_H

// Reads one input of `mctool record` through libavformat and cuts it into what the recording
// interface takes: whole H.264 frames in Annex-B form (from a raw .h264 stream or the H.264 track
// of an MP4), raw pictures (Y4M), or 20 ms frames of mono 16-bit PCM (any audio libavcodec
// decodes, resampled with libsoxr when the recording runs at another rate).
// Times are the file's own, in milliseconds from the file's first item.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mctool {

enum class MediaKind { H264, RawPictures, Audio };

struct MediaItem {
    int64_t timeMs = 0;
    std::vector<uint8_t> bytes;
    // H.264 and raw pictures
    int width = 0, height = 0;
    int rawFormat = 0;  // RawVideoFormat, raw pictures only
    float frameRate = 0.0f;
    // audio
    int channels = 0, sampleRate = 0;
};

class MediaFileReader {
public:
    // Null, with error saying what is wrong with which file, when the file cannot be read as kind.
    // Audio comes out mono, at audioRate (resampled when the file has another; 0: the file's).
    static std::unique_ptr<MediaFileReader> Open(const std::string& path, MediaKind kind, int audioRate,
                                                 std::string& error);
    // The rate audio comes out at.
    virtual int audioRate() const = 0;
    virtual ~MediaFileReader() = default;
    // False at the end of the file, or on a read error (then error() is not empty).
    virtual bool Next(MediaItem& item) = 0;
    virtual const std::string& error() const = 0;
    // Length of the file's media in ms, 0 when unknown.
    virtual int64_t durationMs() const = 0;
};

}  // namespace mctool

#endif
