// mctool: the library's command-line program. Every command has --help; exit codes are
// 0 done, 1 failed, 2 usage.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

struct Command {
    const char* name;
    int (*run)(mctool::Arguments&);
    const char* summary;
};

const Command kCommands[] = {
    {"convert", mctool::RunConvert, "convert a recording into one composed H.264 track plus audio"},
    {"batch-convert", mctool::RunBatchConvert, "convert many recordings, several at a time"},
    {"info", mctool::RunInfo, "list the tracks of an MP4 file, or its recording summary as JSON"},
    {"demo", mctool::RunDemo, "record a 12 s meeting from generated media and convert it"},
};

int Usage(bool asked) {
    FILE* out = asked ? stdout : stderr;
    std::fprintf(out, "usage: mctool COMMAND [ARGS...]   (mctool COMMAND --help for details)\n\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-14s %s\n", c.name, c.summary);
    return asked ? mctool::kExitOk : mctool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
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
