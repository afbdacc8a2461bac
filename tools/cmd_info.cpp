// mctool info FILE [--json | --boxes]
#include <cstdio>

#include "commands.h"
#include "mp4file/mp4file.h"
#include "recording_summary.h"

namespace mctool {
namespace {

// Lists what an MP4 file contains, as the track text of the container library, as a JSON summary
// made from that text, or as a dump of its boxes. RunInfo reads the arguments, checks the file and
// picks the form. ReadListing does the reading for the first two forms and for PrintTrackTable,
// which other commands use to show a file they have just written.
const char kHelp[] =
    "usage: mctool info FILE [--json | --boxes]\n"
    "\n"
    "Lists the tracks of an MP4 file.\n"
    "  --json   the one-line JSON summary that closing a recording returns, for this file\n"
    "  --boxes  every box of the file, one line each (also of a file without an index)\n"
    "Exit codes: 0 listed, 1 the file cannot be read as MP4, 2 usage.\n";

// The container library's text listing of every track, or empty when the file is unreadable.
bool ReadListing(const std::string& path, std::string& listing) {
    MP4FileHandle file = MP4Read(path.c_str());
    if (!file) return false;
    // The library allocates this text and the caller must release it with MP4Free, so it is copied
    // into listing first. If no text comes back, listing stays as it was and the result is still
    // true, because the file itself did open.
    if (char* info = MP4Info(file, MP4_INVALID_TRACK_ID)) {
        listing = info;
        MP4Free(info);
    }
    MP4Close(file, 0);
    return true;
}

}  // namespace

// On false nothing has been printed; reporting the failure is left to the caller.
bool PrintTrackTable(const std::string& path) {
    std::string listing;
    if (!ReadListing(path, listing)) return false;
    std::printf("%s", listing.c_str());
    return true;
}

int RunInfo(Arguments& args) {
    if (args.WantsHelp()) return PrintHelp(kHelp, true);
    std::string path;
    bool json = false, boxes = false;
    while (!args.Done()) {
        const std::string arg = args.Take();
        if (arg == "--json") {
            json = true;
        } else if (arg == "--boxes") {
            boxes = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            PrintError("info", "unknown option " + arg);
            return PrintHelp(kHelp, false);
        } else if (path.empty()) {
            path = arg;
        } else {
            return PrintHelp(kHelp, false);
        }
    }
    if (path.empty()) return PrintHelp(kHelp, false);
    if (const std::string problem = CheckReadableFile(path); !problem.empty()) {
        PrintError("info", problem);
        return kExitFailed;
    }
    // Comes before ReadListing because the dump must also work for a file MP4Read would refuse. It
    // returns here, so --boxes wins when --json is given as well.
    if (boxes) {
        char* text = MP4Inspect(path.c_str());
        if (!text) {
            PrintError("info", path + ": cannot be read");
            return kExitFailed;
        }
        std::printf("%s", text);
        MP4Free(text);
        return kExitOk;
    }
    std::string listing;
    if (!ReadListing(path, listing)) {
        PrintError("info", path + ": not a readable MP4 file");
        return kExitFailed;
    }
    if (json)
        std::printf("%s\n", BuildRecordingSummary(listing).c_str());
    else
        std::printf("%s", listing.c_str());
    return kExitOk;
}

}  // namespace mctool
