// mctool convert SRC DST [--min N] [--max N] [--quiet] [--json] [--force]
#include <cstdio>
#include <mutex>

#include "commands.h"
#include "conversion_job.h"

namespace mctool {
namespace {

// Parses the convert command line, checks source and destination, and runs the conversion in one
// of three output modes. RunConvert gathers options and positionals, refuses a bad request before
// any conversion starts, then installs the interrupt handler and hands the work to RunConversion.
// Bar mode goes through ConvertWithProgressBar, which other commands can call too; Quiet and Json
// share a second callback in RunConvert. ResultLine builds the closing JSON both for a refused
// request and for a finished conversion, so a script reads one shape in either case.
const char kHelp[] =
    "usage: mctool convert SRC DST [--min N] [--max N] [--quiet | --json] [--force]\n"
    "\n"
    "Converts a recording into a plain MP4 with one composed H.264 track plus the audio.\n"
    "  --min N, --max N  the band of output resolutions, codes 0..5 (default 3 3: 1280x720)\n"
    "  --quiet           print nothing but errors\n"
    "  --json            one JSON line per progress step, then one with the result\n"
    "  --force           replace DST if it exists\n"
    "The output appears at DST only when the conversion succeeded; on failure or Ctrl-C the\n"
    "partial output is removed and an existing DST is left as it was.\n"
    "Exit codes: 0 converted, 1 failed, 2 usage.\n";

enum class Output { Bar, Quiet, Json };

// Builds one JSON object by joining strings, so free text (paths, message) must pass through
// JsonEscape or a quote in a file name would break the line. The error, interrupted and message
// fields are added only when ok is false; a reader has to test ok before looking for them.
std::string ResultLine(const std::string& source, const std::string& destination, const ConversionOutcome& outcome) {
    char seconds[32];
    // Three decimals are fixed here, so 2.5 s is written as 2.500 and stays a bare JSON number.
    std::snprintf(seconds, sizeof seconds, "%.3f", outcome.seconds);
    std::string line = "{\"event\":\"result\",\"ok\":" + std::string(outcome.ok ? "true" : "false") + ",\"source\":\"" +
                       JsonEscape(source) + "\",\"destination\":\"" + JsonEscape(destination) +
                       "\",\"seconds\":" + seconds;
    if (!outcome.ok) {
        char code[16];
        // The cast to unsigned prints a negative code as its bit pattern: -1 gives 0xFFFFFFFF, ten
        // characters and the terminator, which fits the 16 bytes. It is quoted in the line because
        // JSON has no hexadecimal numbers.
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(outcome.error));
        line += ",\"error\":\"" + std::string(code) + "\",\"interrupted\":" + (outcome.interrupted ? "true" : "false") +
                ",\"message\":\"" + JsonEscape(outcome.message) + "\"";
    }
    return line + "}";
}

}  // namespace

bool ConvertWithProgressBar(const std::string& source, const std::string& destination, int minResolution,
                            int maxResolution) {
    std::mutex printing;
    const ConversionOutcome outcome =
        RunConversion(source, destination, minResolution, maxResolution, [&](float percent) {
            // Held over the whole redraw, so two overlapping progress calls cannot mix their
            // output on the one line that \r rewrites.
            std::lock_guard lock(printing);
            // The bar is 40 characters wide, so each # stands for 2.5 percent: at 50 percent, 20
            // are taken from the string by the precision and the field width pads the rest with
            // spaces.
            const int filled = static_cast<int>(percent / 2.5f);
            std::printf("\r  [%-40.*s] %5.1f%%", filled, "########################################", percent);
            if (percent >= 100.0f) std::printf("\n");
            std::fflush(stdout);
        });
    if (outcome.ok) {
        std::printf("  converted in %.1f s: %s\n", outcome.seconds, destination.c_str());
    } else {
        // Leaves the unfinished bar line, which has no newline below 100 percent, so the error
        // starts on a line of its own.
        std::printf("\n");
        PrintError("convert", source + ": " + outcome.message);
    }
    return outcome.ok;
}

int RunConvert(Arguments& args) {
    if (args.WantsHelp()) return PrintHelp(kHelp, true);
    std::vector<std::string> positional;
    int minR = 3, maxR = 3;
    bool force = false;
    Output output = Output::Bar;
    while (!args.Done()) {
        std::string value;
        bool missing = false;
        int* resolution = nullptr;
        // TakeOption reports through its result that it read a value, and through missing that the
        // option stood there without one. The !missing test below keeps the second call from
        // running once the first has found that case.
        if (args.TakeOption("--min", value, missing))
            resolution = &minR;
        else if (!missing && args.TakeOption("--max", value, missing))
            resolution = &maxR;
        if (missing) {
            PrintError("convert", args.Peek() + " needs a value");
            return PrintHelp(kHelp, false);
        }
        if (resolution) {
            // Writes straight into minR or maxR through the pointer, so a repeated option replaces
            // the earlier value.
            if (!ParseInt(value, 0, 5, *resolution)) {
                PrintError("convert", "a resolution code is 0..5, not " + value);
                return kExitUsage;
            }
            continue;
        }
        const std::string arg = args.Take();
        if (arg == "--quiet") {
            output = Output::Quiet;
        } else if (arg == "--json") {
            output = Output::Json;
        } else if (arg == "--force") {
            // The size test lets a lone - through as a positional argument instead of an unknown
            // option.
            force = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            PrintError("convert", "unknown option " + arg);
            return PrintHelp(kHelp, false);
        } else {
            positional.push_back(arg);
        }
    }
    // The older form: convert SRC DST [minR [maxR]].
    if (positional.size() > 2 && positional.size() <= 4) {
        if (!ParseInt(positional[2], 0, 5, minR) || (positional.size() == 4 && !ParseInt(positional[3], 0, 5, maxR))) {
            PrintError("convert", "a resolution code is 0..5");
            return kExitUsage;
        }
        positional.resize(2);
    }
    if (positional.size() != 2) return PrintHelp(kHelp, false);
    const std::string& source = positional[0];
    const std::string& destination = positional[1];
    // Both checks run before the loop starts, since the list is built first, but only the first
    // problem found is reported.
    for (const std::string& problem : {CheckReadableFile(source), CheckWritableDestination(destination, force)}) {
        if (!problem.empty()) {
            if (output == Output::Json) {
                ConversionOutcome refused;
                refused.message = problem;
                std::printf("%s\n", ResultLine(source, destination, refused).c_str());
            }
            PrintError("convert", problem);
            return kExitFailed;
        }
    }
    InstallInterruptHandler();
    if (output == Output::Bar) return ConvertWithProgressBar(source, destination, minR, maxR) ? kExitOk : kExitFailed;

    std::mutex printing;
    // Quiet mode still passes a callback, which returns at once; Json prints a line per call and
    // flushes it, so a program reading from a pipe sees progress as it happens.
    const ConversionOutcome outcome = RunConversion(source, destination, minR, maxR, [&](float percent) {
        if (output != Output::Json) return;
        std::lock_guard lock(printing);
        std::printf("{\"event\":\"progress\",\"percent\":%.1f}\n", percent);
        std::fflush(stdout);
    });
    if (output == Output::Json) std::printf("%s\n", ResultLine(source, destination, outcome).c_str());
    // Printed in Json mode as well, after the result line, so a failure is reported in both forms.
    if (!outcome.ok) PrintError("convert", source + ": " + outcome.message);
    return outcome.ok ? kExitOk : kExitFailed;
}

}  // namespace mctool
