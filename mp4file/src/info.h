#ifndef MP4FILE_SRC_INFO_H
#define MP4FILE_SRC_INFO_H

// The text listing of MP4Info: a header line, then one line per track in the forms
//   "<id>\taudio\t<codec>, <secs> secs, <kbps> kbps, <rate> Hz\n"
//   "<id>\tvideo\t<codec>, <secs> secs, <kbps> kbps, <w>x<h> @ <fps> fps\n"
// where <codec> names the codec ("H264 Main@3.1", "MPEG-4 AAC LC") or, when it is not one
// we name, gives the sample entry type and the object type ("mp4v(208)").

#include <string>

#include "mp4_file.h"

namespace mp4file {

std::string TrackInfoLine(const Mp4File& file, const Track& track);
std::string FileInfo(const Mp4File& file);

}  // namespace mp4file

#endif
