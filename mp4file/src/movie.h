#ifndef MP4FILE_SRC_MOVIE_H
#define MP4FILE_SRC_MOVIE_H

// The in-memory movie: what the moov says, for a file read or being written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boxes.h"
#include "mp4file/mp4file.h"
#include "sample_table.h"

namespace mp4file {

constexpr uint64_t kNoDuration = ~uint64_t(0);

struct Track {
  TkhdBox tkhd;
  MdhdBox mdhd;
  HdlrBox hdlr;
  SampleEntry entry;
  std::optional<std::string> name;
  SampleTable samples;
  uint64_t fixedSampleDuration = kNoDuration;
  // The edit list as set or read; a written media edit of duration 0 runs to the end of the
  // media (resolved when the file is finished). Empty: no edts box.
  std::vector<ElstBox::Entry> edits;

  uint32_t Id() const { return tkhd.trackId; }
  uint32_t Handler() const { return hdlr.handlerType; }
  uint32_t Timescale() const { return mdhd.timescale; }
  // Sum of the sample durations; for a track without samples what mdhd says.
  uint64_t Duration() const { return samples.Count() ? samples.TotalDuration() : mdhd.duration; }
  bool IsVideo() const { return Handler() == FourCC("vide"); }
  bool IsAudio() const { return Handler() == FourCC("soun"); }
};

// value * to / from without intermediate overflow, rounded to nearest.
uint64_t Rescale(uint64_t value, uint32_t from, uint32_t to);

// The track's edits as they are written: a media edit of duration 0 gets the movie-time
// duration of the media from its start to the end.
std::vector<ElstBox::Entry> ResolvedEdits(const Track& t, uint32_t movieTimescale);
// How long the track lasts on the movie's timeline: its media, or its edits where they reach
// further (an empty edit in front delays the end).
uint64_t PresentationDuration(const Track& t, uint32_t movieTimescale);

}  // namespace mp4file

#endif
