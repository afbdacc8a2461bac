/*
 * Reports errors, walks the argument list, checks paths and turns signals into a flag that
 * commands can poll. Problems come back as values: the path checks return a message, empty on
 * success, in a form PrintError accepts. Arguments copies argv and moves a cursor through it; Peek
 * and Take do no bounds check, so a caller tests Done first. The only shared mutable state is the
 * interrupt counter, which stays zero unless InstallInterruptHandler has run.
 */
#include "tool_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "mediaconverter/mediaconverter.h"

namespace mctool {

void PrintError(std::string_view command, const std::string& message) {
    // A string_view need not end in a NUL, so the precision bounds the read.
    std::fprintf(stderr, "mctool %.*s: %s\n", static_cast<int>(command.size()), command.data(), message.c_str());
}

int PrintHelp(const char* helpText, bool asked) {
    std::fputs(helpText, asked ? stdout : stderr);
    return asked ? kExitOk : kExitUsage;
}

Arguments::Arguments(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) args_.emplace_back(argv[i]);
}

bool Arguments::WantsHelp() const {
    for (const auto& a : args_)
        if (a == "-h" || a == "--help") return true;
    return false;
}

// missing is never cleared here: the caller starts it at false and checks it after a false return
// to tell a lone option from a different argument.
bool Arguments::TakeOption(std::string_view name, std::string& value, bool& missing) {
    if (Done()) return false;
    const std::string& arg = args_[next_];
    if (arg == name) {
        if (next_ + 1 >= args_.size()) {
            missing = true;
            return false;
        }
        value = args_[next_ + 1];
        next_ += 2;
        return true;
    }
    // For the name --out, "--out=a" yields "a" and "--out=" yields an empty value, while
    // "--output" fails the '=' test.
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        ++next_;
        return true;
    }
    return false;
}

bool ParseInt(const std::string& text, int low, int high, int& value) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the loop cannot
    // overflow. Signs are rejected, and value is untouched on failure.
    if (text.empty() || text.size() > 9) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

std::string CheckReadableFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return path + ": is a directory, not a file";
    if (access(path.c_str(), R_OK) != 0) return path + ": " + std::strerror(errno);
    return {};
}

std::string CheckWritableDestination(const std::string& path, bool force) {
    const size_t slash = path.rfind('/');
    // "a/b.mp4" gives "a", "b.mp4" gives "." and "/b.mp4" gives "/", where substr would have given
    // an empty path.
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path + ": the directory " + dir + " does not exist";
    if (access(dir.c_str(), W_OK) != 0) return path + ": cannot write into " + dir + ": " + std::strerror(errno);
    if (stat(path.c_str(), &st) == 0) {
        // Force does not override this: a directory is always refused.
        if (S_ISDIR(st.st_mode)) return path + ": is a directory";
        if (!force) return path + ": already exists (use --force to replace it)";
    }
    return {};
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StripExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    // "a.tar.gz" becomes "a.tar" and ".profile" stays whole. Pass a base name, or a dot in a
    // directory could be the one cut at.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string LowerExtension(const std::string& path) {
    const std::string name = BaseName(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

namespace {
std::atomic<int> g_interrupts{0};

void OnInterrupt(int) {
    // fetch_add returns the old count, so the first signal sees 0 and returns, the second sees 1
    // and exits. _exit is async-signal-safe and skips atexit handlers and stdio flushing.
    if (g_interrupts.fetch_add(1) >= 1) _exit(130);
}
}  // namespace

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return g_interrupts.load() > 0; }

std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and get escaped as control
    // characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string DescribeResult(int32_t result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    switch (result) {
        case RC_NULL_POINTER:
            return std::string("the source cannot be read as a recording, or the destination cannot be created (") +
                   code + ")";
        case RC_INVALID_VALUE:
            return std::string("an argument is out of range (") + code + ")";
        case RC_WRITE_FAILED:
            return std::string("writing the destination failed (") + code + ")";
        default:
            return std::string("the conversion failed with result ") + code;
    }
}

}  // namespace mctool
