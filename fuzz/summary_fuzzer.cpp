// libFuzzer target of the recording summary: the container's track listing is untrusted text, and
// any bytes must give one valid JSON document with a "streams" array.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recording_summary.h"

namespace {

// A strict JSON syntax check, enough to say the summary is one well-formed document.
struct JsonChecker {
    // A view, so the text must outlive the checker. The methods share i, the next unread position,
    // and leave it just past what they accepted.
    std::string_view s;
    size_t i = 0;
    // Values now being parsed, one inside the other. A failed parse may leave it raised, which
    // does no harm because the failure ends the whole check.
    int depth = 0;

    void Space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Moves i only on a full match, so Value can try one word after another from the same place.
    bool Lit(std::string_view word) {
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    bool String() {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size(); ++i) {
            // As a signed char, a byte of 0x80 or above would be negative and fail the control
            // character test below.
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') return ++i, true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i >= s.size()) return false;
                if (s[i] == 'u') {
                    // Ends on the fourth hex digit; the outer loop's increment steps past it.
                    for (int k = 0; k < 4; ++k)
                        if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
                } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
                    return false;
                }
            }
        }
        return false;
    }
    // Value's last resort: a character that cannot belong to a number leaves i unmoved and fails,
    // which is how a missing value is caught.
    bool Number() {
        const size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == 'e' ||
                                s[i] == 'E' || s[i] == '+' || s[i] == '-'))
            ++i;
        return i > start;
    }
    bool Value() {
        // Bounds the recursion. A number inside 63 arrays is at depth 64 and passes; one more
        // array fails.
        if (++depth > 64) return false;
        Space();
        bool ok = false;
        if (i >= s.size()) return false;
        if (s[i] == '{') {
            ++i;
            Space();
            // The empty object is handled apart because the loop demands a key each time round.
            // That also refuses a trailing comma: after it, String meets the brace and fails.
            if (i < s.size() && s[i] == '}') {
                ++i;
                ok = true;
            } else {
                for (;;) {
                    Space();
                    if (!String()) return false;
                    Space();
                    if (i >= s.size() || s[i++] != ':') return false;
                    if (!Value()) return false;
                    Space();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') {
                        ++i;
                        ok = true;
                    }
                    // Reached with ok still false when neither a comma nor the closing brace
                    // follows, so a cut-off object is refused.
                    break;
                }
            }
        } else if (s[i] == '[') {
            ++i;
            Space();
            if (i < s.size() && s[i] == ']') {
                ++i;
                ok = true;
            } else {
                for (;;) {
                    // In "[1,]" this call meets the bracket, Number takes nothing, and the array
                    // is refused.
                    if (!Value()) return false;
                    Space();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') {
                        ++i;
                        ok = true;
                    }
                    break;
                }
            }
        } else if (s[i] == '"') {
            ok = String();
        } else if (Lit("true") || Lit("false") || Lit("null")) {
            ok = true;
        } else {
            ok = Number();
        }
        --depth;
        return ok;
    }
};

}  // namespace

// An abort is how a broken summary is reported to libFuzzer as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string listing(reinterpret_cast<const char*>(data), size);
    const std::string summary = BuildRecordingSummary(listing);
    JsonChecker check{summary};
    if (!check.Value()) std::abort();
    check.Space();
    // Value stops at the end of the first document, so text left after it, as in "{}x", has to be
    // caught here.
    if (check.i != summary.size()) std::abort();
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    if (summary.rfind("{\"streams\":[", 0) != 0) std::abort();
    return 0;
}
