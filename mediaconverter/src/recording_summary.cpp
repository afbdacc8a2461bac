#include "recording_summary.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "json_value.h"

namespace {

// Short enough for the string's inline buffer, so returning it cannot run out of memory.
constexpr std::string_view kEmptySummary = "{\"streams\":[]}";
// What a failed recording says when memory ran out while building its summary.
constexpr std::string_view kEmptySummaryWithError = "{\"error\":\"failed\",\"streams\":[]}";

// Calls visit(piece, index) for each piece between separators. A separator at the very end
// opens no empty piece, and empty text has no pieces; two adjacent separators give an empty one.
template <typename Visit>
void ForEachPiece(std::string_view text, char separator, Visit&& visit) {
    size_t index = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string_view::npos) end = text.size();
        visit(text.substr(pos, end - pos), index++);
        pos = end + 1;
    }
}

std::string_view SkipSpace(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    return text.substr(i);
}

size_t DigitsAt(std::string_view text, size_t pos) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end - pos;
}

size_t SignAt(std::string_view text, size_t pos) {
    return pos < text.size() && (text[pos] == '+' || text[pos] == '-') ? 1 : 0;
}

// from_chars takes a minus sign but no plus sign.
const char* NumberStart(std::string_view number) { return number.data() + (number.front() == '+' ? 1 : 0); }

// The integer at the start of text (after white space), when there is one in the 32-bit range.
std::optional<int32_t> ReadInt(std::string_view text) {
    text = SkipSpace(text);
    const size_t sign = SignAt(text, 0);
    const size_t digits = DigitsAt(text, sign);
    if (digits == 0) return std::nullopt;
    const char* end = text.data() + sign + digits;
    int32_t value = 0;
    const auto result = std::from_chars(NumberStart(text), end, value);
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

// The decimal number at the start of text (sign, digits, fraction, exponent), when there is one
// that a double holds. Only the plain decimal form counts: "nan", "inf" and hexadecimal are not
// numbers here, so the summary never carries a value JSON cannot express.
std::optional<double> ReadDouble(std::string_view text) {
    text = SkipSpace(text);
    size_t pos = SignAt(text, 0);
    const size_t whole = DigitsAt(text, pos);
    pos += whole;
    if (pos < text.size() && text[pos] == '.') {
        const size_t fraction = DigitsAt(text, pos + 1);
        if (whole == 0 && fraction == 0) return std::nullopt;
        pos += 1 + fraction;
    } else if (whole == 0) {
        return std::nullopt;
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        const size_t sign = SignAt(text, pos + 1);
        const size_t exponent = DigitsAt(text, pos + 1 + sign);
        if (exponent > 0) pos += 1 + sign + exponent;
    }
    const char* end = text.data() + pos;
    double value = 0.0;
    const auto result = std::from_chars(NumberStart(text), end, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

// Length of the well-formed UTF-8 sequence that text starts with; 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// The JSON writer puts strings between quotes byte for byte, so text from the listing is made
// safe here: quotes, backslashes and control characters escaped, and bytes that are not UTF-8
// replaced by U+FFFD. The listings of our own files are plain ASCII and pass unchanged.
std::string JsonText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        } else if (const size_t length = Utf8SequenceLength(text.substr(i)); length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out;
}

// The information column: codec, duration, bit rate (not used), then the sample rate of an
// audio track or "<width>x<height> @ <rate> fps" of any other.
void AddInfoItems(JsonObject& stream, std::string_view info, bool audio) {
    ForEachPiece(info, ',', [&](std::string_view item, size_t index) {
        if (index == 0) {
            stream["codec"] = JsonText(item);
        } else if (index == 1) {
            if (const auto duration = ReadDouble(item)) stream["duration"] = *duration;
        } else if (index == 3 && audio) {
            if (const auto rate = ReadInt(item)) stream["samplerate"] = *rate;
        } else if (index == 3) {
            const size_t at = item.find('@');
            stream["fs"] = JsonText(item.substr(0, at));
            if (at != std::string_view::npos) {
                if (const auto fps = ReadDouble(item.substr(at + 1))) stream["fps"] = *fps;
            }
        }
    });
}

JsonObject StreamOf(std::string_view line) {
    JsonObject stream;
    bool audio = false;
    // Column 0 is the track id, which the summary does not carry.
    ForEachPiece(line, '\t', [&](std::string_view column, size_t index) {
        if (index == 1) {
            stream["type"] = JsonText(column);
            audio = column == "audio";  // exact bytes: "Audio" is not an audio track
        } else if (index == 2) {
            AddInfoItems(stream, column, audio);
        }
    });
    return stream;
}

}  // namespace

std::string BuildRecordingSummary(std::string_view listing) noexcept { return BuildRecordingSummary(listing, {}); }

std::string BuildRecordingSummary(std::string_view listing, std::string_view error) noexcept {
    try {
        JsonArray streams;
        // Line 0 is the header, whatever it says. A carriage return stays part of its line.
        ForEachPiece(listing, '\n', [&](std::string_view line, size_t index) {
            if (index > 0) streams.push_back(StreamOf(line));
        });
        JsonObject root;
        root["streams"] = std::move(streams);
        if (!error.empty()) root["error"] = JsonText(error);
        std::string summary = WriteJsonDocument(std::move(root));
        if (!summary.empty()) return summary;
    } catch (...) {
        // Memory ran out while building: fall back to the document that lists nothing.
    }
    if (!error.empty()) return std::string(kEmptySummaryWithError);
    return std::string(kEmptySummary);
}
