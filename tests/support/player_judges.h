#ifndef MC_TESTS_SUPPORT_PLAYER_JUDGES_H
#define MC_TESTS_SUPPORT_PLAYER_JUDGES_H

// GStreamer and Chromium held against ffprobe on one file: a file every player presents alike.

#include <string>

#include "chromium_judge.h"
#include "gstreamer_judge.h"

namespace mctest {

// "" when GStreamer decodes every video and audio stream without a complaint and Chromium plays
// each video track to its end without an error, both presenting what ffprobe reads: as many
// pictures of each video stream, each stream starting (and the audio ending) where ffprobe puts
// it within a millisecond, the element's duration that of the longest stream. Otherwise what
// differs, a line each, with the commands to see it.
std::string PlayerComplaints(const std::string& file);

}  // namespace mctest

#endif
