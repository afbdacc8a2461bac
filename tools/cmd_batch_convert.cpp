// mctool batch-convert DIR|FILE... --out DIR [--jobs N] [--min N] [--max N] [--force]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.h"
#include "conversion_job.h"

namespace mctool {
namespace {

// Implements the batch-convert command: it turns the arguments into a list of sources, gives each
// one an output path, converts them on several threads and prints a table of the results. Usage
// errors and clashing outputs end the command before a conversion starts. After that the threads
// share one index that hands out the jobs, and each job keeps its own outcome, so a failing file
// does not stop the rest. The table is printed once all threads have joined.
const char kHelp[] =
    "usage: mctool batch-convert DIR|FILE... --out DIR [--jobs N] [--min N] [--max N] [--force]\n"
    "\n"
    "Converts many recordings, N at a time (default: the number of cores / 4, at least 1, since\n"
    "each conversion's encoder uses up to four cores). A directory stands for the .mp4 files in it.\n"
    "Each output is OUT/NAME.mp4 after its source's name. A file that fails never stops the\n"
    "others; a table of every file's result comes at the end.\n"
    "  --out DIR         where the outputs go (created if missing)\n"
    "  --jobs N          conversions at a time\n"
    "  --min N, --max N  the band of output resolutions, codes 0..5 (default 3 3)\n"
    "  --force           replace outputs that exist\n"
    "Exit codes: 0 all converted, 1 any failed, 2 usage.\n";

// An outcome that is not ok and has no message means that no thread took the job; the final table
// relies on this to tell skipped from failed.
struct Job {
    std::string source;
    std::string destination;
    ConversionOutcome outcome;
};

// The .mp4 files directly in a directory, sorted by name.
bool ListRecordings(const std::string& dir, std::vector<std::string>& files) {
    DIR* handle = opendir(dir.c_str());
    // errno from opendir is left for the caller, which puts it into its message.
    if (!handle) return false;
    std::vector<std::string> found;
    while (dirent* entry = readdir(handle)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.' || LowerExtension(name) != ".mp4") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is taken, while a directory
        // named x.mp4 is left out.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
    }
    closedir(handle);
    // readdir gives no fixed order. Sorting found rather than files leaves the inputs named
    // earlier in their place.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

int DefaultJobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    // The division rounds down, and hardware_concurrency may return 0 when it cannot tell: 16
    // cores give 4 jobs, while 2 or 0 give 0, which max raises to 1.
    return std::max(1, static_cast<int>(cores / 4));
}

}  // namespace

int RunBatchConvert(Arguments& args) {
    if (args.WantsHelp()) return PrintHelp(kHelp, true);
    std::vector<std::string> inputs;
    std::string outDir;
    int jobs = DefaultJobs(), minR = 3, maxR = 3;
    bool force = false;
    while (!args.Done()) {
        std::string value;
        bool missing = false;
        struct IntOption {
            const char* name;
            int* target;
            int low, high;
        };
        const IntOption intOptions[] = {{"--jobs", &jobs, 1, 256}, {"--min", &minR, 0, 5}, {"--max", &maxR, 0, 5}};
        bool taken = false;
        for (const IntOption& option : intOptions) {
            // Once missing is set no further option is tried, so the flag survives to the check
            // below the loop.
            if (!missing && args.TakeOption(option.name, value, missing)) {
                if (!ParseInt(value, option.low, option.high, *option.target)) {
                    PrintError("batch-convert", std::string(option.name) + " takes " + std::to_string(option.low) +
                                                    ".." + std::to_string(option.high) + ", not " + value);
                    return kExitUsage;
                }
                taken = true;
                break;
            }
        }
        if (!taken && !missing && args.TakeOption("--out", value, missing)) {
            outDir = value;
            taken = true;
        }
        if (missing) {
            PrintError("batch-convert", args.Peek() + " needs a value");
            return kExitUsage;
        }
        if (taken) continue;
        // A lone - has length 1 and so counts as an input, not as an option.
        const std::string arg = args.Take();
        if (arg == "--force") {
            force = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            PrintError("batch-convert", "unknown option " + arg);
            return PrintHelp(kHelp, false);
        } else {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty() || outDir.empty()) return PrintHelp(kHelp, false);
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();

    std::vector<std::string> sources;
    for (const std::string& input : inputs) {
        struct stat st {};
        if (stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!ListRecordings(input, sources)) {
                PrintError("batch-convert", input + ": " + std::strerror(errno));
                return kExitFailed;
            }
        } else {
            sources.push_back(input);  // a missing file is reported in the table with the others
        }
    }
    if (sources.empty()) {
        PrintError("batch-convert", "no .mp4 recordings found");
        return kExitFailed;
    }
    if (mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST) {
        PrintError("batch-convert", outDir + ": " + std::strerror(errno));
        return kExitFailed;
    }
    // Sized once before the threads start, so the references they hold into it stay valid.
    std::vector<Job> work(sources.size());
    std::map<std::string, std::string> claimed;  // output -> its source
    for (size_t i = 0; i < sources.size(); ++i) {
        work[i].source = sources[i];
        work[i].destination = outDir + "/" + StripExtension(BaseName(sources[i])) + ".mp4";
        // a/x.mp4 and b/x.mp4 with --out out both map to out/x.mp4. emplace then keeps the first
        // source, which the message names, and nothing is converted.
        auto [it, fresh] = claimed.emplace(work[i].destination, sources[i]);
        if (!fresh) {
            PrintError("batch-convert",
                       sources[i] + " and " + it->second + " would both be converted into " + work[i].destination);
            return kExitUsage;
        }
    }

    InstallInterruptHandler();
    std::printf("converting %zu recordings into %s, %d at a time\n", work.size(), outDir.c_str(), jobs);
    std::fflush(stdout);
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex printing;
    auto worker = [&] {
        // The interrupt is tested before an index is taken, so a job that is taken goes on to the
        // checks below, and the others keep their empty outcome. next++ gives each index to one
        // thread, so outcomes need no lock.
        for (size_t i; !Interrupted() && (i = next++) < work.size();) {
            Job& job = work[i];
            std::string problem = CheckReadableFile(job.source);
            if (problem.empty()) problem = CheckWritableDestination(job.destination, force);
            if (problem.empty()) {
                job.outcome = RunConversion(job.source, job.destination, minR, maxR, nullptr);
            } else {
                job.outcome.message = problem;
            }
            // The count is raised under the lock together with the print, so the numbers appear in
            // rising order: [3/5] means third to finish, not third in the list.
            std::lock_guard lock(printing);
            std::printf("  [%zu/%zu] %-6s %s\n", ++finished, work.size(), job.outcome.ok ? "ok" : "FAILED",
                        job.source.c_str());
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> threads;
    // Three files with --jobs 8 start three threads.
    for (int t = 0; t < std::min<int>(jobs, static_cast<int>(work.size())); ++t) threads.emplace_back(worker);
    for (std::thread& thread : threads) thread.join();

    size_t failed = 0;
    std::printf("\n%-8s %8s  %-40s %s\n", "result", "seconds", "source", "output or error");
    for (const Job& job : work) {
        // Skipped jobs count as failed too, so an interrupted run with jobs left over returns
        // kExitFailed.
        const bool skipped = !job.outcome.ok && job.outcome.message.empty();
        if (!job.outcome.ok) ++failed;
        std::printf("%-8s %8.1f  %-40s %s\n", job.outcome.ok ? "ok" : (skipped ? "skipped" : "FAILED"),
                    job.outcome.seconds, job.source.c_str(),
                    job.outcome.ok ? job.destination.c_str()
                                   : (skipped ? "not started: interrupted" : job.outcome.message.c_str()));
    }
    std::printf("\n%zu converted, %zu failed\n", work.size() - failed, failed);
    return failed ? kExitFailed : kExitOk;
}

}  // namespace mctool
