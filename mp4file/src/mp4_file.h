#ifndef MP4FILE_SRC_MP4_FILE_H
#define MP4FILE_SRC_MP4_FILE_H

// One open MP4 file behind an MP4FileHandle: read (moov parsed once, samples read on demand)
// or written (ftyp, a free box kept for a 64-bit mdat header, one growing mdat, moov at close).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "box_tree.h"
#include "byte_source.h"
#include "file_writer.h"
#include "fragment_boxes.h"
#include "fragment_writer.h"
#include "movie.h"

namespace mp4file {

class Mp4File {
 public:
  static std::unique_ptr<Mp4File> Create(const char* path, uint32_t flags);
  static std::unique_ptr<Mp4File> Read(const char* path);
  // Reads a file from any source; name only labels log lines.
  static std::unique_ptr<Mp4File> Read(std::unique_ptr<ByteSource> source, const char* name);

  bool Writable() const { return writer_ != nullptr; }
  // errno of the first failed write of this file; 0 while none failed (and for read files).
  int WriteError() const { return writer_ ? writer_->Error() : finishError_; }
  const std::string& Name() const { return name_; }

  MvhdBox& Mvhd() { return mvhd_; }
  const MvhdBox& Mvhd() const { return mvhd_; }
  IodsBox& Iods() { return iods_; }
  const std::vector<std::unique_ptr<Track>>& Tracks() const { return tracks_; }
  Track* FindTrack(uint32_t id) const;
  // Movie duration in the movie time scale.
  uint64_t Duration() const;

  // Adds an empty track (writable files); null on failure.
  Track* AddTrack(uint32_t handler, SampleEntry entry, uint32_t timescale, uint64_t fixedDuration);
  bool WriteSample(Track& track, const uint8_t* data, uint32_t size, uint64_t duration, uint64_t renderingOffset,
                   bool sync) {
    const MP4SamplePart part{data, size};
    return WriteSample(track, &part, 1, size, duration, renderingOffset, sync);
  }
  // A sample of size bytes given in count parts, stored one after the other.
  bool WriteSample(Track& track, const MP4SamplePart* parts, uint32_t count, uint32_t size, uint64_t duration,
                   uint64_t renderingOffset, bool sync);
  // True when sample index (0-based) lies inside the bytes the file has.
  bool SampleInFile(const Track& track, uint32_t index) const;
  // Reads the bytes of sample index (0-based) into dst, which holds its size.
  bool ReadSampleBytes(const Track& track, uint32_t index, uint8_t* dst);
  // Writes the moov and finishes the file (writable files); true when every byte got out.
  bool Finish();
  // Writes out what waits in memory (a crash-safe file: the pending fragment).
  bool Flush();

 private:
  Mp4File() = default;
  bool ParseMovie();
  bool ParseMoov(ByteReader moov);
  bool TrackFromTrak(TrakBox&& trak, Track& track, std::string& why);
  // The trak of a written track; brings the track's header fields up to date first.
  // fragmentedInit: for the moov ahead of fragments (no samples, no durations, mvex).
  TrakBox MakeTrak(Track& track, uint64_t wideThreshold, bool fragmentedInit = false);
  void BuildMoov(BoxWriter& w, uint64_t wideThreshold, bool fragmentedInit = false);
  // The crash-safe form (fragmented_file.cpp).
  bool WriteFragmentedSample(Track& track, const MP4SamplePart* parts, uint32_t count, uint32_t size, uint32_t duration,
                             int32_t cts, bool sync);
  bool WriteFragment();
  bool SettleFragment();
  bool BuildRegionMoov(std::vector<uint8_t>& moov, std::vector<uint32_t>& ids);
  bool FinishFragmented();
  bool ReadFragments(uint64_t from);

  std::string name_;
  std::unique_ptr<FileWriter> writer_;
  std::unique_ptr<FragmentWriter> fragments_;  // crash-safe files only
  std::vector<TrexBox> trex_;                  // read files with an mvex
  bool hasMvex_ = false;
  std::unique_ptr<ByteSource> source_;
  uint32_t flags_ = 0;
  int finishError_ = 0;     // the writer's error, kept past Finish
  uint64_t mdatStart_ = 0;  // the free box before the mdat header
  FtypBox ftyp_;
  MvhdBox mvhd_;
  IodsBox iods_;
  bool hasIods_ = false;
  std::vector<std::unique_ptr<Track>> tracks_;
};

}  // namespace mp4file

#endif
