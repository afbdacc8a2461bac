#ifndef MEDIACONVERTER_RECORDING_SUMMARY_H
#define MEDIACONVERTER_RECORDING_SUMMARY_H

#include <string>
#include <string_view>

// Rewrites the container library's text listing of a file's tracks (a header line, then one
// tab-separated line per track) as the one-line JSON summary that closing a recording returns:
// {"streams":[{...},...]}, one object per track line with "type", "codec", "duration" and either
// "samplerate" (audio) or "fs" and "fps". The listing is untrusted text: any bytes give a valid
// document, never less than {"streams":[]}; a number that cannot be read leaves its member out.
std::string BuildRecordingSummary(std::string_view listing) noexcept;
// The same for a recording that did not reach its file whole: the document also holds
// "error" with the given text (hosts that read only "streams" are unaffected).
std::string BuildRecordingSummary(std::string_view listing, std::string_view error) noexcept;

#endif
