#ifndef MEDIACONVERTER_JSON_VALUE_H
#define MEDIACONVERTER_JSON_VALUE_H

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The numbers are fixed: they are the kind codes other code may store or log.
enum class JsonType : int {
    Null = 0,
    String = 1,
    Int = 2,
    Float = 3,
    Double = 4,
    Object = 5,
    Array = 6,
    Bool = 7,
    UInt = 8,
};

class JsonValue;

// Keys are ordered by their bytes taken as unsigned, whatever the signedness of char, so the
// written member order is the same on every platform ("Z" < "a", "fps" < "fs").
struct ByteLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        const size_t common = a.size() < b.size() ? a.size() : b.size();
        const int order = common ? std::memcmp(a.data(), b.data(), common) : 0;
        return order < 0 || (order == 0 && a.size() < b.size());
    }
};

// operator[] inserts a null value under a missing key, which is how members are set.
using JsonObject = std::map<std::string, JsonValue, ByteLess>;
using JsonArray = std::vector<JsonValue>;

// A JSON value that keeps every member side by side; the kind says which one holds the value,
// and only that one is read by the writer and by comparison. Copies own their contents.
// Copying may throw std::bad_alloc; the writers below do not.
class JsonValue {
public:
    JsonValue() noexcept = default;
    JsonValue(std::string text) noexcept;
    JsonValue(const char* text);  // null reads as empty text
    JsonValue(int32_t number) noexcept;
    JsonValue(double number) noexcept;
    JsonValue(const JsonObject& object);
    JsonValue(JsonObject&& object) noexcept;
    JsonValue(const JsonArray& array);
    JsonValue(JsonArray&& array) noexcept;
    // Booleans go through MakeBool: without this a bool would silently become an Int.
    JsonValue(bool) = delete;

    static JsonValue MakeFloat(float number) noexcept;
    static JsonValue MakeBool(bool flag) noexcept;
    static JsonValue MakeUInt(uint32_t number) noexcept;

    JsonValue(const JsonValue& other) = default;
    JsonValue(JsonValue&& other) noexcept = default;
    // Assignment takes the kind and only the content of that kind; the rest is left as it was.
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;

    JsonType Type() const noexcept { return m_type; }
    int32_t IntValue() const noexcept { return m_int; }
    float FloatValue() const noexcept { return m_float; }
    double DoubleValue() const noexcept { return m_double; }
    const std::string& StringValue() const noexcept { return m_string; }
    const JsonObject& ObjectValue() const noexcept { return m_object; }
    JsonObject& ObjectValue() noexcept { return m_object; }
    const JsonArray& ArrayValue() const noexcept { return m_array; }
    JsonArray& ArrayValue() noexcept { return m_array; }
    bool BoolValue() const noexcept { return m_bool; }
    uint32_t UIntValue() const noexcept { return m_uint; }

    friend bool operator==(const JsonValue& left, const JsonValue& right) noexcept;

private:
    void StoreNumbersOf(const JsonValue& other) noexcept;

    JsonType m_type = JsonType::Null;
    int32_t m_int = 0;
    float m_float = 0.0f;
    double m_double = 0.0;
    std::string m_string;
    JsonObject m_object;
    JsonArray m_array;
    bool m_bool = false;
    uint32_t m_uint = 0;
};

// The JSON text of a value of any kind: no white space, members in key order, numbers in
// fixed notation with six decimals, strings and keys written byte for byte without escaping
// (callers hand in text that is already safe to stand between quotes).
// Returns empty text if memory runs out.
std::string WriteJsonValue(const JsonValue& value) noexcept;

// As WriteJsonValue for an object or an array; empty text for any other root.
std::string WriteJsonDocument(const JsonValue& value) noexcept;

#endif
