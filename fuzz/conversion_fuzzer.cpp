// libFuzzer target of the conversion: the input is a recording (the corpus holds real ones, which
// libFuzzer mutates), converted to a small size. A conversion must end — converted or refused with
// OnError — in bounded time and without writing more than a bounded output, whatever the file says.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_host.h"

namespace {

// Far above what any corpus recording converts to, far below what a runaway count writes.
constexpr uint64_t kMaxOutputBytes = 64u << 20;
constexpr auto kMaxConversionTime = std::chrono::seconds(30);

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mcfuzz::QuietLibrary();
    const std::string source = mcfuzz::ScratchPath("source.mp4");
    const std::string destination = mcfuzz::ScratchPath("converted.mp4");
    if (!WriteFile(source, data, size)) return 0;
    unlink(destination.c_str());

    mcfuzz::WaitableSink sink;
    IVyrMediaConverter* converter = nullptr;
    if (CreateMediaConverter(&converter, &sink) != RC_OK || !converter) return 0;
    bool ended = true;
    if (converter->ProcessConvert(source.c_str(), destination.c_str(), 0, 1) == RC_OK) {
        ended = sink.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxConversionTime), [&] {
            if (mcfuzz::FileSize(destination) > kMaxOutputBytes) {
                std::fprintf(stderr, "conversion_fuzzer: output passed %llu bytes\n",
                             static_cast<unsigned long long>(kMaxOutputBytes));
                std::abort();
            }
        });
    }
    if (!ended) {
        std::fprintf(stderr, "conversion_fuzzer: conversion did not end within %lld s\n",
                     static_cast<long long>(kMaxConversionTime.count()));
        std::abort();
    }
    if (mcfuzz::FileSize(destination) > kMaxOutputBytes) std::abort();
    // The interface that owns the object is released last; the object closes itself.
    converter->ReleaseReference();
    unlink(destination.c_str());
    unlink(source.c_str());
    return 0;
}
