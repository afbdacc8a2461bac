#ifndef LIBAV_LOG_LIBAV_LOG_BRIDGE_H
#define LIBAV_LOG_LIBAV_LOG_BRIDGE_H

// FFmpeg's messages about the library's own codec and scaler contexts go to the library's
// trace (module "libav"), never straight to stderr; every other message goes on to FFmpeg's
// default handler, so a host that uses FFmpeg itself keeps its messages.
//
// FFmpeg has one log callback per process and no way to read which one is installed. The bridge
// is installed when the library is loaded; a host that installs its own callback afterwards
// takes every message, and the library's own then stay out of any handler that honours the log
// level, because an adopted codec context carries a level offset that lifts its messages past
// the most verbose level (the bridge takes it off again).
//
// Levels: panic and fatal are traced as errors; errors and warnings as information (a codec's
// complaint about the data it is given is a diagnostic, the library reports its own failures
// itself); information and verbose as detail; debug and trace are dropped.

struct AVCodecContext;
struct SwsContext;

// Marks a codec context as the library's own: call after allocating it. Copies the context makes
// (frame threads) carry the mark with them.
void LibavLogAdoptCodec(AVCodecContext* context) noexcept;

// Marks a scaler context as the library's own, and forgets it again before it is freed (a freed
// address may come back as someone else's context). Null is ignored.
void LibavLogAdoptScaler(const SwsContext* context) noexcept;
void LibavLogForgetScaler(const SwsContext* context) noexcept;

// Installs the bridge as FFmpeg's log callback; done once when the library is loaded.
void LibavLogInstallBridge() noexcept;

#endif
