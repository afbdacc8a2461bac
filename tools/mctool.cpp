// mctool: the library's command-line program. Every command has --help; exit codes are
// 0 done, 1 failed, 2 usage.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "mediaconverter/mediaconverter.h"

namespace {

struct Command {
    const char* name;
    int (*run)(mctool::Arguments&);
    const char* summary;
};

// Both the usage text and the lookup in main walk this table, so a new command needs just a row
// here.
const Command kCommands[] = {
    {"record", mctool::RunRecord, "record a meeting from H.264, MP4, WAV, MP3 and Y4M files"},
    {"convert", mctool::RunConvert, "convert a recording into one composed H.264 track plus audio"},
    {"batch-convert", mctool::RunBatchConvert, "convert many recordings, several at a time"},
    {"info", mctool::RunInfo, "list the tracks of an MP4 file, or its recording summary as JSON"},
    {"demo", mctool::RunDemo, "record a 12 s meeting from generated media and convert it"},
};

// Help that was asked for goes to stdout and counts as success; after a mistake the same text goes
// to stderr with the usage exit code.
int Usage(bool asked) {
    FILE* out = asked ? stdout : stderr;
    std::fprintf(out, "usage: mctool [--trace N] COMMAND [ARGS...]   (mctool COMMAND --help for details)\n\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-14s %s\n", c.name, c.summary);
    std::fprintf(out,
                 "\n  --trace N      how much the library says on stderr: -1 nothing, 0 errors, 1 and warnings\n"
                 "                 (default), 2 and information, 3 everything\n");
    return asked ? mctool::kExitOk : mctool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // --trace N before the command: the library's trace mask.
    if (argc >= 2 && std::strncmp(argv[1], "--trace", 7) == 0) {
        // Takes both "--trace=2" and "--trace 2". Index 7 is the character after the prefix;
        // anything else there, as in "--tracer", leaves value null and ends in the usage text.
        const char* value = argv[1][7] == '=' ? argv[1] + 8 : (argv[1][7] == 0 && argc >= 3 ? argv[2] : nullptr);
        int mask = 0;
        // -1 is compared as text because ParseInt is given the range 0 to 3; the comma expression
        // sets the mask and yields true.
        if (!value || !(std::strcmp(value, "-1") == 0 ? (mask = -1, true) : mctool::ParseInt(value, 0, 3, mask)))
            return Usage(false);
        set_external_trace_mask(mask);
        const int used = argv[1][7] == '=' ? 1 : 2;
        // Moves the command to argv[1] for the code below: "mctool --trace 2 info a.mp4" goes from
        // argc 5 to 3, with "info" at index 1.
        argv += used;
        argc -= used;
    }
    // Checked after the shift, so that "--trace 2" without a command ends here too.
    if (argc < 2) return Usage(false);
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)
        return Usage(true);
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[1], c.name) == 0) {
            mctool::Arguments args(argc, argv, 2);
            return c.run(args);
        }
    }
    std::fprintf(stderr, "mctool: unknown command '%s'\n", argv[1]);
    return Usage(false);
}
