#ifndef TOOLS_COMMANDS_H
#define TOOLS_COMMANDS_H

// The subcommands of mctool. Each takes the arguments after its name and returns an ExitCode.

#include "tool_common.h"

namespace mctool {

int RunDemo(Arguments& args);
int RunConvert(Arguments& args);
int RunInfo(Arguments& args);
int RunRecord(Arguments& args);
int RunBatchConvert(Arguments& args);

// Shared by demo and convert: a conversion with a progress bar on stdout.
bool ConvertWithProgressBar(const std::string& source, const std::string& destination, int minResolution,
                            int maxResolution);
// Shared by demo and info: the track table of an MP4 file on stdout; false when unreadable.
bool PrintTrackTable(const std::string& path);

}  // namespace mctool

#endif
