/*
 * Builds, assigns, compares and writes JSON values, each a type tag plus one member per kind of
 * payload. The tag decides which member counts; numbers fill four members at once, so that one
 * number can be read as int, unsigned, float or double. Equality treats all numeric types as one
 * family and otherwise needs equal tags. Writing runs from WriteJsonDocument through
 * WriteJsonValue into the recursive Append, which adds compact text to a single string.
 */
#include "json_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// Saturating truncation: a plain cast of an out-of-range double is undefined behaviour.
template <typename Int>
Int TruncateToward0(double d) noexcept {
    // NaN must go first: it fails both range tests below and would reach the cast.
    if (std::isnan(d)) return 0;
    // With int32_t, 3.9 gives 3, -3.9 gives -3 and 5e9 gives 2147483647; with uint32_t, -2.5 stops
    // here and gives 0. Infinities end at the limits too.
    if (d <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (d >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
}

bool IsNumeric(JsonType type) noexcept {
    return type == JsonType::Int || type == JsonType::UInt || type == JsonType::Float || type == JsonType::Double;
}

bool IsInteger(JsonType type) noexcept { return type == JsonType::Int || type == JsonType::UInt; }

// Needs a numeric value, as the default branch takes whatever remains for a Double. 32-bit
// integers and floats convert to double exactly, so this step loses nothing.
double AsDouble(const JsonValue& v) noexcept {
    switch (v.Type()) {
        case JsonType::Int:
            return v.IntValue();
        case JsonType::UInt:
            return v.UIntValue();
        case JsonType::Float:
            return v.FloatValue();
        default:
            return v.DoubleValue();
    }
}

// Only called for Int, UInt and Float.
float AsFloat(const JsonValue& v) noexcept {
    switch (v.Type()) {
        case JsonType::Int:
            return static_cast<float>(v.IntValue());
        case JsonType::UInt:
            return static_cast<float>(v.UIntValue());
        default:
            return v.FloatValue();
    }
}

// Signed and unsigned integers compare as 32-bit patterns, so -1 equals 4294967295.
uint32_t AsBits(const JsonValue& v) noexcept {
    return v.Type() == JsonType::Int ? static_cast<uint32_t>(v.IntValue()) : v.UIntValue();
}

// The pair of types picks the precision: double if either side is a Double, bit patterns for two
// integers, float for the rest. The same number can therefore compare differently: Int 16777217
// equals Float 16777216, because the cast to float rounds it, but differs from Double 16777216.
// Likewise Int -1 equals UInt 4294967295, while Double -1 does not.
bool NumbersEqual(const JsonValue& left, const JsonValue& right) noexcept {
    if (left.Type() == JsonType::Double || right.Type() == JsonType::Double) return AsDouble(left) == AsDouble(right);
    if (IsInteger(left.Type()) && IsInteger(right.Type())) return AsBits(left) == AsBits(right);
    return AsFloat(left) == AsFloat(right);
}

// The C "%f" form (six decimals, point as separator), independent of the host's locale.
// 500 characters hold any double in fixed notation.
void AppendFixed(std::string& out, double number) {
    char buffer[500];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, 6);
    // A failed conversion appends an empty range, so out stays as it was. A successful one turns
    // 1.5 into 1.500000.
    out.append(buffer, result.ec == std::errc() ? result.ptr : buffer);
}

// No error check is needed for the 32-bit integers passed here: the longest, -2147483648, takes 11
// characters.
template <typename Int>
void AppendDecimal(std::string& out, Int number) {
    char buffer[500];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

// Adds the value's text to the end of out without spaces or line breaks. Arrays and objects call
// it again for each child, so the stack depth follows the nesting depth. An exception leaves the
// text written so far in out; WriteJsonValue is what discards it.
void Append(std::string& out, const JsonValue& value) {
    switch (value.Type()) {
        case JsonType::Null:
            out += "null";
            break;
        case JsonType::Bool:
            out += value.BoolValue() ? "true" : "false";
            break;
        case JsonType::Int:
            AppendDecimal(out, value.IntValue());
            break;
        case JsonType::UInt:
            AppendDecimal(out, value.UIntValue());
            break;
        case JsonType::Float:
            AppendFixed(out, static_cast<double>(value.FloatValue()));
            break;
        case JsonType::Double:
            AppendFixed(out, value.DoubleValue());
            break;
        case JsonType::String:
            out += '"';
            out += value.StringValue();
            out += '"';
            break;
        case JsonType::Array: {
            out += '[';
            bool first = true;
            for (const JsonValue& element : value.ArrayValue()) {
                // The comma goes before each element but the first, so an empty array comes out as
                // [] and no comma trails.
                if (!first) out += ',';
                first = false;
                Append(out, element);
            }
            out += ']';
            break;
        }
        case JsonType::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.ObjectValue()) {
                if (!first) out += ',';
                first = false;
                out += '"';
                out += key;
                out += "\":";
                Append(out, member);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

JsonValue::JsonValue(std::string text) noexcept : m_type(JsonType::String), m_string(std::move(text)) {}

// A null pointer becomes an empty string, since constructing std::string from null is undefined.
JsonValue::JsonValue(const char* text) : m_type(JsonType::String), m_string(text ? text : "") {}

// Fills all four number members, so -1 also has the unsigned form 4294967295, the wrapped bit
// pattern that AsBits compares.
JsonValue::JsonValue(int32_t number) noexcept
    : m_type(JsonType::Int),
      m_int(number),
      m_float(static_cast<float>(number)),
      m_double(number),
      m_uint(static_cast<uint32_t>(number)) {}

// The integer forms are cut and clamped, not wrapped: 3.7 gives 3 in both, and -1.0 gives -1 as
// int but 0 as unsigned.
JsonValue::JsonValue(double number) noexcept
    : m_type(JsonType::Double),
      m_int(TruncateToward0<int32_t>(number)),
      m_float(static_cast<float>(number)),
      m_double(number),
      m_uint(TruncateToward0<uint32_t>(number)) {}

JsonValue::JsonValue(const JsonObject& object) : m_type(JsonType::Object), m_object(object) {}

JsonValue::JsonValue(JsonObject&& object) noexcept : m_type(JsonType::Object), m_object(std::move(object)) {}

JsonValue::JsonValue(const JsonArray& array) : m_type(JsonType::Array), m_array(array) {}

JsonValue::JsonValue(JsonArray&& array) noexcept : m_type(JsonType::Array), m_array(std::move(array)) {}

// Borrows the double constructor to fill the integer forms, then changes the tag. Widening a float
// is exact, so the double form holds the same number.
JsonValue JsonValue::MakeFloat(float number) noexcept {
    JsonValue value(static_cast<double>(number));
    value.m_type = JsonType::Float;
    value.m_float = number;
    return value;
}

JsonValue JsonValue::MakeBool(bool flag) noexcept {
    JsonValue value;
    value.m_type = JsonType::Bool;
    value.m_bool = flag;
    return value;
}

JsonValue JsonValue::MakeUInt(uint32_t number) noexcept {
    JsonValue value(static_cast<int32_t>(number));
    value.m_type = JsonType::UInt;
    value.m_uint = number;
    return value;
}

// Copies the four number forms together so they keep describing one number. The tag is left to the
// caller.
void JsonValue::StoreNumbersOf(const JsonValue& other) noexcept {
    m_int = other.m_int;
    m_float = other.m_float;
    m_double = other.m_double;
    m_uint = other.m_uint;
}

// The source may live inside this value (v = v.ArrayValue()[0]), so containers are copied out
// before the old ones are replaced. A throwing copy leaves this value unchanged.
JsonValue& JsonValue::operator=(const JsonValue& other) {
    const JsonType type = other.m_type;  // other may be gone once a container is replaced
    switch (type) {
        case JsonType::String:
            m_string = std::string(other.m_string);
            break;
        case JsonType::Object:
            m_object = JsonObject(other.m_object);
            break;
        case JsonType::Array:
            m_array = JsonArray(other.m_array);
            break;
        case JsonType::Bool:
            m_bool = other.m_bool;
            break;
        case JsonType::Null:
            // Only the tag changes for Null. Here and in the other cases, payloads of earlier
            // types stay in their members, so a member may be read only when m_type names it.
            break;
        default:
            StoreNumbersOf(other);
            break;
    }
    m_type = type;
    return *this;
}

// The source may be nested in this value here too. Each container is first moved into a temporary,
// which holds the payload while the old container, and perhaps other with it, is destroyed. The
// same detour lets a value moved onto itself keep its content. A source outside this value keeps
// its tag, with a moved-from payload behind it.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    const JsonType type = other.m_type;
    switch (type) {
        case JsonType::String:
            m_string = std::string(std::move(other.m_string));
            break;
        case JsonType::Object:
            m_object = JsonObject(std::move(other.m_object));
            break;
        case JsonType::Array:
            m_array = JsonArray(std::move(other.m_array));
            break;
        case JsonType::Bool:
            m_bool = other.m_bool;
            break;
        case JsonType::Null:
            break;
        default:
            StoreNumbersOf(other);
            break;
    }
    m_type = type;
    return *this;
}

// One numeric side requires the other to be numeric as well: Int 1 equals Double 1.0, but Bool
// true does not equal Int 1. Below this test both sides are non-numeric, and only the member named
// by the shared tag is compared, so leftovers of earlier types have no effect.
bool operator==(const JsonValue& left, const JsonValue& right) noexcept {
    if (IsNumeric(left.m_type) || IsNumeric(right.m_type))
        return IsNumeric(left.m_type) && IsNumeric(right.m_type) && NumbersEqual(left, right);
    if (left.m_type != right.m_type) return false;
    switch (left.m_type) {
        case JsonType::Null:
            return true;
        case JsonType::Bool:
            return left.m_bool == right.m_bool;
        case JsonType::String:
            return left.m_string == right.m_string;
        case JsonType::Array:
            return left.m_array == right.m_array;
        case JsonType::Object: {
            // Equal sizes keep r from running past the end of the right-hand object in the loop.
            if (left.m_object.size() != right.m_object.size()) return false;
            auto r = right.m_object.begin();
            for (const auto& [key, member] : left.m_object) {
                // Members are matched pairwise in iteration order, so key and value must agree at
                // every position.
                if (key != r->first || !(member == r->second)) return false;
                ++r;
            }
            return true;
        }
        default:
            return false;
    }
}

// Accepts any type at the top, so a lone Int 5 gives 5. Working on a local string means a failure
// part way returns an empty result.
std::string WriteJsonValue(const JsonValue& value) noexcept {
    try {
        std::string out;
        Append(out, value);
        return out;
    } catch (...) {
        // Only memory can run out here; half a document is worse than none.
        return std::string();
    }
}

std::string WriteJsonDocument(const JsonValue& value) noexcept {
    // A document must have an object or array at its root; a lone number, string or null gives an
    // empty string. An empty object still gives {}, so an empty result means the value was refused
    // or memory ran out.
    if (value.Type() != JsonType::Object && value.Type() != JsonType::Array) return std::string();
    return WriteJsonValue(value);
}
