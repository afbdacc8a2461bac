#ifndef AUDIO_PLATFORM_AUDIO_PLATFORM_TEST_SEAM_H
#define AUDIO_PLATFORM_AUDIO_PLATFORM_TEST_SEAM_H

// For tests only: make the platform look absent, so that the recorder's fallback paths run
// on a machine that has everything. Process-wide; tests restore the default when done.

// AudioPlatformAvailable() answers false while set.
void SetAudioPlatformUnavailableForTesting(bool unavailable);
// EnumerateAacEncoders() finds nothing while set.
void SetAacEncoderMissingForTesting(bool missing);

#endif
