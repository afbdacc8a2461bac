/*
 * Builds the MP4Info text listing from the tracks of an Mp4File. FileInfo writes the heading and
 * appends one TrackInfoLine per track, in the file's track order. TrackInfoLine works out seconds,
 * bit rate and frame rate from the track's samples and time scale, and asks AudioCodec or
 * VideoCodec for a CodecName, which becomes either a readable name or a type with a number in
 * brackets. Nothing here keeps state between calls.
 */
#include "info.h"

#include <charconv>
#include <cstdio>

namespace mp4file {
namespace {

// Numbers are formatted without the C locale machinery: a host that switched LC_NUMERIC to
// a decimal comma must not break the comma-separated listing.
std::string Fixed(double v, int precision) {
  // A value whose digits do not fit in 64 characters comes back as "0" rather than cut off; with
  // six decimals that takes more than 57 digits before the point.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

struct CodecName {
  std::string type;     // first %s
  std::string profile;  // second %s (may be empty)
  bool named = true;    // false: the "(%u)" form with code
  unsigned code = 0;
};

// The type sits in the top five bits of the first byte: 0x12 gives 2, AAC LC. The value 31 is an
// escape: six more bits, three from each byte, are added to 32, so 0xF8 0xE0 gives 32 + 7 = 39.
// Zero is also the answer when the data is empty or ends before the escape is complete.
unsigned AacObjectType(const std::vector<uint8_t>& dsi) {
  if (dsi.empty()) return 0;
  unsigned aot = dsi[0] >> 3;
  if (aot == 31) {
    if (dsi.size() < 2) return 0;
    aot = 32 + (((dsi[0] & 7u) << 3) | (dsi[1] >> 5));
  }
  return aot;
}

CodecName AudioCodec(const SampleEntry& e) {
  if (e.type == FourCC("mp4a") && e.esds) {
    uint8_t oti = e.esds->objectType;
    switch (oti) {
      case 0x40: {
        unsigned aot = AacObjectType(e.esds->decoderSpecificInfo);
        switch (aot) {
          case 1:
            return {"MPEG-4", " AAC Main"};
          case 2:
            return {"MPEG-4", " AAC LC"};
          case 3:
            return {"MPEG-4", " AAC SSR"};
          case 4:
            return {"MPEG-4", " AAC LTP"};
          case 5:
            return {"MPEG-4", " HE-AAC"};
          case 23:
            return {"MPEG-4", " AAC LD"};
          case 29:
            return {"MPEG-4", " HE-AAC v2"};
          case 39:
            return {"MPEG-4", " AAC ELD"};
          default:
            return {"MPEG-4", " Audio", false, aot};
        }
      }
      case 0x66:
        return {"MPEG-2", " AAC Main"};
      case 0x67:
        return {"MPEG-2", " AAC LC"};
      case 0x68:
        return {"MPEG-2", " AAC SSR"};
      // 0x69 is MPEG-2 audio and 0x6B MPEG-1 audio; the tracks that carry them hold MP3.
      case 0x69:
      case 0x6B:
        return {"MP3", ""};
      default:
        return {"mp4a", "", false, oti};
    }
  }
  // Reached by entries other than mp4a and by an mp4a without an esds, which prints as "mp4a(0)".
  return {FourCCText(e.type), "", false, e.esds ? e.esds->objectType : 0u};
}

const char* H264ProfileName(uint8_t p) {
  switch (p) {
    case 66:
      return "Baseline";
    case 77:
      return "Main";
    case 88:
      return "Extended";
    case 100:
      return "High";
    case 110:
      return "High 10";
    case 122:
      return "High 4:2:2";
    case 144:
      return "High 4:4:4";
    case 244:
      return "High 4:4:4 Predictive";
    default:
      return nullptr;
  }
}

CodecName VideoCodec(const SampleEntry& e) {
  if ((e.type == FourCC("avc1") || e.type == FourCC("avc3")) && e.avcC) {
    const char* p = H264ProfileName(e.avcC->profile);
    if (!p) return {"H264", "", false, e.avcC->profile};
    return {"H264",
            std::string(" ") + p + "@" + std::to_string(e.avcC->level / 10) + "." + std::to_string(e.avcC->level % 10)};
  }
  if (e.type == FourCC("hvc1") || e.type == FourCC("hev1")) return {"H265", ""};
  if (e.type == FourCC("mp4v") && e.esds) {
    uint8_t oti = e.esds->objectType;
    if (oti == 0x20) return {"MPEG-4 Visual", ""};
    if (oti >= 0x60 && oti <= 0x65) return {"MPEG-2 Video", ""};
    if (oti == 0x6A) return {"MPEG-1 Video", ""};
    return {"mp4v", "", false, oti};
  }
  // An avc1 entry without its avcC ends here too, as do types that have no name above.
  return {FourCCText(e.type), "", false, e.esds ? e.esds->objectType : 0u};
}

}  // namespace

std::string TrackInfoLine(const Mp4File&, const Track& t) {
  std::string id = std::to_string(t.Id());
  const SampleTable& s = t.samples;
  double secs = t.Timescale() ? double(t.Duration()) / t.Timescale() : 0.0;
  // Average bit rate over the track, rounded to kbit/s; the esds we write holds the same value in bit/s.
  unsigned kbps = 0;
  if (t.Duration() && t.Timescale()) {
    // The product is taken in 128 bits because bytes times 8 times the time scale can pass 64 bits
    // for a large file with a fine time scale. Adding 500 before the last division rounds to the
    // nearest: 127600 bit/s gives 128.
    unsigned __int128 bps = (unsigned __int128)s.TotalBytes() * 8 * t.Timescale() / t.Duration();
    kbps = unsigned((bps + 500) / 1000);
  }
  std::string common = Fixed(secs, 3) + " secs, " + std::to_string(kbps) + " kbps, ";
  if (t.IsAudio()) {
    CodecName c = AudioCodec(t.entry);
    // Unlike the video line, this one keeps the profile in front of the number: object type 42
    // reads "MPEG-4 Audio(42)".
    std::string codec = c.type + c.profile + (c.named ? "" : "(" + std::to_string(c.code) + ")");
    // The media time scale of an audio track is its sample rate.
    return id + "\taudio\t" + codec + ", " + common + std::to_string(t.Timescale()) + " Hz\n";
  }
  if (t.IsVideo()) {
    CodecName c = VideoCodec(t.entry);
    std::string codec = c.named ? c.type + c.profile : c.type + "(" + std::to_string(c.code) + ")";
    // An average over the whole track: 300 samples in 10 seconds give 30.000000, however unevenly
    // they are spaced.
    double fps = secs > 0 ? s.Count() / secs : 0.0;
    return id + "\tvideo\t" + codec + ", " + common + std::to_string(t.entry.width) + "x" +
           std::to_string(t.entry.height) + " @ " + Fixed(fps, 6) + " fps\n";
  }
  if (t.Handler() == FourCC("odsm")) return id + "\tod\tObject Descriptors\n";
  if (t.Handler() == FourCC("sdsm")) return id + "\tscene\tBIFS\n";
  return id + "\t" + FourCCText(t.Handler()) + "\n";
}

std::string FileInfo(const Mp4File& file) {
  std::string out = "Track\tType\tInfo\n";
  for (const auto& t : file.Tracks()) out += TrackInfoLine(file, *t);
  return out;
}

}  // namespace mp4file
