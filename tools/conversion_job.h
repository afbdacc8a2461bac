#ifndef TOOLS_CONVERSION_JOB_H
#define TOOLS_CONVERSION_JOB_H

// One conversion run through the public interface, as `convert` and `batch-convert` need it.
// The output is written beside the destination under a temporary name and renamed into place
// only when the conversion succeeded: a failed or interrupted conversion leaves no partial file,
// and a destination replaced with --force stays intact until its replacement is complete.

#include <cstdint>
#include <functional>
#include <string>

namespace mctool {

struct ConversionOutcome {
    bool ok = false;
    bool interrupted = false;  // Ctrl-C: the conversion was stopped and its output removed
    int32_t error = 0;         // the OnError result, when there was one
    double seconds = 0.0;
    std::string message;  // what went wrong, for a person
};

// Runs on the calling thread until the conversion ends or Interrupted() turns true. onProgress is
// called on the library's worker thread.
ConversionOutcome RunConversion(const std::string& source, const std::string& destination, int minResolution,
                                int maxResolution, const std::function<void(float)>& onProgress);

}  // namespace mctool

#endif
