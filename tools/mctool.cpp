// mctool: the library's command-line program.
//   mctool demo [--out DIR]   run the main job on built-in defaults
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mediaconverter/mediaconverter.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: mctool demo [--out DIR]\n"
                 "  demo   exercise the library through its public interface on built-in defaults\n");
    return 2;
}

const char* ResultName(int32_t rc) {
    switch (rc) {
        case RC_OK: return "RC_OK";
        case RC_INVALID_VALUE: return "RC_INVALID_VALUE";
        case RC_NULL_POINTER: return "RC_NULL_POINTER";
        case RC_NO_INTERFACE: return "RC_NO_INTERFACE";
        case RC_NULL_OUT_POINTER: return "RC_NULL_OUT_POINTER";
        case RC_ALREADY_OPEN: return "RC_ALREADY_OPEN";
        case RC_WRITE_FAILED: return "RC_WRITE_FAILED";
        default: return "unknown";
    }
}

int Demo(const std::string& outDir) {
    mkdir(outDir.c_str(), 0755);
    const std::string recording = outDir + "/demo_recording.mp4";

    IVyrMediaRecord* record = nullptr;
    int32_t rc = CreateMediaRecord(&record);
    std::printf("CreateMediaRecord: %s, references=%u\n", ResultName(rc), record ? record->GetReference() : 0);
    if (rc != RC_OK) return 1;

    rc = record->Open(recording.c_str(), 0);
    std::printf("Open(%s): %s\n", recording.c_str(), ResultName(rc));

    const uint8_t nal[] = {0x65, 0x88, 0x84, 0x00};
    VideoSampleInfo info{};
    info.endOfSample = 1;
    info.width = 1280;
    info.height = 720;
    int posted = 0;
    for (uint32_t t = 0; t < 100; ++t) posted += record->PutVideoSample(1000 + t * 33, &info, nal, sizeof nal, 4) == RC_OK;
    std::printf("PutVideoSample x100: %d accepted\n", posted);
    std::printf("SetAudioMixCount(2): %s\n", ResultName(record->SetAudioMixCount(2)));

    const char* summary = record->Close();
    std::printf("Close: summary=\"%s\"\n", summary ? summary : "(null)");
    std::printf("ReleaseReference: references=%u\n", record->ReleaseReference());

    IVyrMediaConverter* converter = nullptr;
    rc = CreateMediaConverter(&converter, nullptr);
    std::printf("CreateMediaConverter: %s, references=%u\n", ResultName(rc), converter ? converter->GetReference() : 0);
    if (converter) std::printf("ReleaseReference: references=%u\n", converter->ReleaseReference());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string command = argv[1];
    std::string outDir = "out";
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc)
            outDir = argv[++i];
        else
            return Usage();
    }
    if (command == "demo") return Demo(outDir);
    return Usage();
}
