#ifndef TOOLS_TOOL_COMMON_H
#define TOOLS_TOOL_COMMON_H

// What every mctool command shares: exit codes, messages a person can act on, checks of the
// files a command reads and writes, and Ctrl-C.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace mctool {

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// "mctool COMMAND: message" on stderr.
void PrintError(std::string_view command, const std::string& message);
// Prints the command's help text to stderr and returns kExitUsage, or to stdout (for --help) and
// returns kExitOk.
int PrintHelp(const char* helpText, bool asked);

// The arguments after the command name, with a cursor.
class Arguments {
public:
    Arguments(int argc, char** argv, int first);
    bool Done() const { return next_ >= args_.size(); }
    const std::string& Peek() const { return args_[next_]; }
    std::string Take() { return args_[next_++]; }
    // True when any argument is -h or --help.
    bool WantsHelp() const;
    // If the next argument is `--name VALUE` or `--name=VALUE`, takes it into value.
    // Returns false (and leaves the cursor) when the next argument is another one; sets
    // missing when the option is there without its value.
    bool TakeOption(std::string_view name, std::string& value, bool& missing);

private:
    std::vector<std::string> args_;
    size_t next_ = 0;
};

// Parses a whole decimal number within [low, high].
bool ParseInt(const std::string& text, int low, int high, int& value);

// Each returns an empty string when all is well, or what is wrong, naming the file.
std::string CheckReadableFile(const std::string& path);
// The destination's directory exists and the destination itself does not (unless force).
std::string CheckWritableDestination(const std::string& path, bool force);

bool FileExists(const std::string& path);
std::string BaseName(const std::string& path);
std::string StripExtension(const std::string& name);
std::string LowerExtension(const std::string& path);  // ".mp4", or empty

// Ctrl-C: the first SIGINT or SIGTERM sets the flag (a command winds down cleanly), a second
// one ends the process at once.
void InstallInterruptHandler();
bool Interrupted();

// Text made safe to stand between the quotes of a JSON string.
std::string JsonEscape(std::string_view text);

// What a conversion's OnError code means, for the person reading the message.
std::string DescribeResult(int32_t result);

}  // namespace mctool

#endif
