#ifndef MP4FILE_FUZZ_WALK_H
#define MP4FILE_FUZZ_WALK_H

// Everything a reader of a file does, as the conversion does it: every track, every property
// the conversion asks for, every sample's time, duration, sync flag and bytes (into an
// allocated buffer and into a caller's buffer), and the listing. Shared by the fuzzer and the
// robustness tests.

#include <cstdint>
#include <vector>

#include "mp4file/mp4file.h"

namespace mp4walk {

inline uint64_t WalkFile(MP4FileHandle h) {
  uint64_t sum = MP4GetDuration(h) + MP4GetTimeScale(h);
  uint32_t tracks = MP4GetNumberOfTracks(h);
  std::vector<uint8_t> buffer(4096);
  for (uint32_t k = 0; k < tracks; ++k) {
    MP4TrackId t = MP4FindTrackId(h, uint16_t(k));
    sum += MP4GetTrackTimeScale(h, t) + MP4GetTrackDuration(h, t) + MP4GetTrackFixedSampleDuration(h, t);
    sum += MP4GetTrackVideoWidth(h, t) + MP4GetTrackVideoHeight(h, t) + MP4GetTrackEsdsObjectTypeId(h, t);
    uint8_t profile = 0, level = 0;
    uint32_t lengthSize = 0;
    uint64_t v = 0;
    if (MP4GetTrackH264ProfileLevel(h, t, &profile, &level)) sum += profile + level;
    if (MP4GetTrackH264LengthSize(h, t, &lengthSize)) sum += lengthSize;
    if (MP4GetTrackIntegerProperty(h, t, "mdia.mdhd.creationTime", &v)) sum += v;
    if (MP4GetTrackIntegerProperty(h, t, "mdia.minf.stbl.stsd.*[0].avcC.profile_compatibility", &v)) sum += v;
    uint32_t edits = MP4GetTrackNumberOfEdits(h, t);
    for (MP4EditId e = 1; e <= edits + 1; ++e)  // one past the end on purpose
      sum += MP4GetTrackEditMediaStart(h, t, e) + MP4GetTrackEditDuration(h, t, e);
    char* name = nullptr;
    if (MP4GetTrackName(h, t, &name)) MP4Free(name);
    uint32_t n = MP4GetTrackNumberOfSamples(h, t);
    for (uint32_t s = 1; s <= n + 1; ++s) {  // one past the end on purpose
      sum += MP4GetSampleTime(h, t, s) + MP4GetSampleDuration(h, t, s) + uint64_t(MP4GetSampleSync(h, t, s));
      uint8_t* bytes = nullptr;
      uint32_t size = 0;
      MP4Timestamp start = 0;
      MP4Duration duration = 0, offset = 0;
      bool sync = false;
      if (MP4ReadSample(h, t, s, &bytes, &size, &start, &duration, &offset, &sync)) {
        for (uint32_t i = 0; i < size; i += 97) sum += bytes[i];
        MP4Free(bytes);
      }
      uint8_t* mine = buffer.data();
      uint32_t room = uint32_t(buffer.size());
      if (MP4ReadSample(h, t, s, &mine, &room)) sum += room;
    }
    char* line = MP4Info(h, t);
    if (line) MP4Free(line);
  }
  char* info = MP4Info(h, 0);
  if (info) MP4Free(info);
  return sum;
}

}  // namespace mp4walk

#endif
