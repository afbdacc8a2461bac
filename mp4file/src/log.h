#ifndef MP4FILE_SRC_LOG_H
#define MP4FILE_SRC_LOG_H

namespace mp4file {

// Delivers one message to the process-wide callback when level is 1..the current level.
void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True when a message of this level would be delivered (lets callers skip building text).
bool LogEnabled(int level);

}  // namespace mp4file

#define MP4_LOG_E(...) ::mp4file::Log(1, __VA_ARGS__)
#define MP4_LOG_W(...) ::mp4file::Log(2, __VA_ARGS__)
#define MP4_LOG_I(...) ::mp4file::Log(3, __VA_ARGS__)

#endif
