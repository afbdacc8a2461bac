/*
 * Pins down the JSON value type: what each kind stores and how it compares, copies and is written.
 * Most tests build a value, run it through WriteJsonValue and compare the exact text, so a change
 * in format, key order or number precision shows up here. WriteJsonDocument gives the same text
 * for containers, but an empty string for a scalar root. No text is parsed back.
 */
#include "json_value.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string PrintfFixed(double number) {
    // DBL_MAX has 309 digits before the point; with the sign, the point, six decimals and the
    // terminator that makes 318 bytes.
    char buffer[500];
    std::snprintf(buffer, sizeof buffer, "%f", number);
    return buffer;
}

JsonValue ObjectOf(std::initializer_list<std::pair<const char*, JsonValue>> members) {
    JsonObject object;
    for (const auto& [key, value] : members) object[key] = value;
    return object;
}

TEST(JsonValueTest, NumbersAreStoredInEveryNumericMember) {
    const JsonValue minusOne(int32_t{-1});
    EXPECT_EQ(minusOne.Type(), JsonType::Int);
    EXPECT_EQ(minusOne.IntValue(), -1);
    EXPECT_EQ(minusOne.FloatValue(), -1.0f);
    EXPECT_EQ(minusOne.DoubleValue(), -1.0);
    // The unsigned member wraps modulo 2^32: 4294967296 - 1.
    EXPECT_EQ(minusOne.UIntValue(), 4294967295u);

    const JsonValue fraction(-2.7);
    EXPECT_EQ(fraction.Type(), JsonType::Double);
    // Conversion cuts toward zero; rounding or flooring would give -3.
    EXPECT_EQ(fraction.IntValue(), -2);
    EXPECT_EQ(fraction.FloatValue(), -2.7f);
    EXPECT_EQ(fraction.DoubleValue(), -2.7);
    EXPECT_EQ(JsonValue(2.7).UIntValue(), 2u);

    const JsonValue null;
    EXPECT_EQ(null.Type(), JsonType::Null);
    // The numbers behind the kinds are fixed, so inserting a kind ahead of these two without
    // keeping their numbers fails here.
    EXPECT_EQ(static_cast<int>(JsonType::UInt), 8);
    EXPECT_EQ(static_cast<int>(JsonType::Bool), 7);
    // Out-of-range doubles must not be undefined behaviour (the sanitizer build checks).
    for (double d : {kNaN, kInf, -kInf, 1e300, -1e300}) EXPECT_EQ(JsonValue(d).DoubleValue() == d, !std::isnan(d));
}

TEST(JsonValueTest, WritesScalarsAsTheCFormatsDo) {
    const struct {
        JsonValue value;
        const char* text;
    } cases[] = {
        {JsonValue(), "null"},
        {JsonValue::MakeBool(true), "true"},
        {JsonValue::MakeBool(false), "false"},
        {JsonValue(int32_t{5}), "5"},
        {JsonValue(int32_t{-42}), "-42"},
        {JsonValue(std::numeric_limits<int32_t>::min()), "-2147483648"},
        {JsonValue::MakeUInt(4294967295u), "4294967295"},
        {JsonValue(48000.0), "48000.000000"},
        {JsonValue(0.5), "0.500000"},
        {JsonValue(12.3456789), "12.345679"},
        {JsonValue(1e20), "100000000000000000000.000000"},
        {JsonValue(-0.0000001), "-0.000000"},
        // A float is widened before formatting: its own rounding shows.
        {JsonValue::MakeFloat(1e20f), "100000002004087734272.000000"},
        {JsonValue::MakeFloat(0.1f), "0.100000"},
        {JsonValue("say \"hi\" \\ \t"), "\"say \"hi\" \\ \t\""},
        {JsonValue(""), "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(WriteJsonValue(c.value), c.text);
    // The length is passed because a plain literal would end at the zero byte. The three bytes
    // plus two quotes make the five expected.
    EXPECT_EQ(WriteJsonValue(JsonValue(std::string("a\0b", 3))), std::string("\"a\0b\"", 5));
}

// The expected text comes from snprintf because the C library decides how infinities and NaN are
// spelled, and because 5e-7 lies near the halfway point of the sixth decimal, where the result
// hangs on the exact binary value. Comparing text also lets NaN be checked, which is not equal to
// itself.
TEST(JsonValueTest, DoublesMatchPrintfEvenAtTheExtremes) {
    for (double d : {0.0, -0.0, 1.0 / 3, 2.5e-7, 5e-7, 123456789.987654321, DBL_MAX, -DBL_MAX, DBL_MIN,
                     std::numeric_limits<double>::denorm_min(), 9007199254740993.0, kInf, -kInf, kNaN}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(WriteJsonValue(JsonValue(d)), PrintfFixed(d));
    }
}

TEST(JsonValueTest, ContainersWriteWithoutWhiteSpace) {
    EXPECT_EQ(WriteJsonValue(JsonObject{}), "{}");
    EXPECT_EQ(WriteJsonValue(JsonArray{}), "[]");
    EXPECT_EQ(WriteJsonValue(JsonArray{JsonObject{}}), "[{}]");
    const JsonValue nested =
        ObjectOf({{"a", JsonArray{int32_t{1}, JsonValue(), JsonArray{}}}, {"b", ObjectOf({{"c", "d"}})}});
    EXPECT_EQ(WriteJsonValue(nested), "{\"a\":[1,null,[]],\"b\":{\"c\":\"d\"}}");
    EXPECT_EQ(WriteJsonDocument(nested), WriteJsonValue(nested));
}

TEST(JsonValueTest, MembersComeOutInUnsignedByteOrder) {
    JsonObject object;
    object["type"] = "video";
    object["codec"] = "H264";
    object["duration"] = 1.5;
    EXPECT_EQ(WriteJsonValue(object), "{\"codec\":\"H264\",\"duration\":1.500000,\"type\":\"video\"}");

    JsonObject keys;
    // The order is by unsigned byte: "\x80" is 128 and goes last, though as a signed char it would
    // be -128 and go first. A prefix precedes the longer key, and "fps" precedes "fs" because p is
    // less than s.
    for (const char* key : {"fs", "a", "\x80", "fps", "Z", "", "ab", "\x7f"}) keys[key] = int32_t{0};
    std::vector<std::string> order;
    for (const auto& member : keys) order.push_back(member.first);
    EXPECT_EQ(order, (std::vector<std::string>{"", "Z", "a", "ab", "fps", "fs", "\x7f", "\x80"}));
}

TEST(JsonValueTest, OnlyContainersMakeADocument) {
    const JsonValue scalars[] = {JsonValue(),
                                 JsonValue("text"),
                                 JsonValue(int32_t{3}),
                                 JsonValue(3.0),
                                 JsonValue::MakeBool(true),
                                 JsonValue::MakeUInt(3),
                                 JsonValue::MakeFloat(3)};
    for (const JsonValue& root : scalars) {
        EXPECT_EQ(WriteJsonDocument(root), "");
        EXPECT_EQ(WriteJsonDocument(JsonArray{root}), "[" + WriteJsonValue(root) + "]");
    }
    EXPECT_EQ(WriteJsonDocument(JsonArray{}), "[]");
}

TEST(JsonValueTest, KeyedAccessInsertsMissingKeysAsNull) {
    JsonObject object;
    object["set"] = int32_t{1};
    // Access by [] adds the key even when the caller only reads, which is why the size becomes 2
    // and the null is written out. Code that must leave the object unchanged needs another lookup.
    const JsonValue read = object["missing"];
    EXPECT_EQ(read.Type(), JsonType::Null);
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(WriteJsonValue(object), "{\"missing\":null,\"set\":1}");
}

// Equality is not transitive across number kinds: int -1 equals unsigned 4294967295, and that
// equals the double 4294967295.0, yet int -1 does not equal that double. Signed and unsigned meet
// in 32 bits, where -1 wraps, while a double is compared with -1.0. Containers apply the same
// rules to their members, so {"a":1} equals {"a":1.0}, but a null member is not the same as an
// absent one.
TEST(JsonValueTest, EqualityFollowsKindsAndPrecision) {
    const JsonValue nan(kNaN);
    const struct {
        JsonValue left, right;
        bool equal;
    } cases[] = {
        {int32_t{5}, 5.0, true},
        {int32_t{5}, JsonValue::MakeFloat(5.0f), true},
        {int32_t{-1}, JsonValue::MakeUInt(4294967295u), true},
        {int32_t{0}, JsonValue::MakeUInt(0), true},
        {JsonValue::MakeUInt(4294967295u), 4294967295.0, true},
        {int32_t{-1}, 4294967295.0, false},
        {JsonValue::MakeFloat(0.1f), 0.1, false},
        {JsonValue::MakeFloat(0.1f), static_cast<double>(0.1f), true},
        // Integer and float meet in single precision, integer and double in double.
        {int32_t{16777217}, JsonValue::MakeFloat(16777216.0f), true},
        {int32_t{16777217}, 16777216.0, false},
        {nan, nan, false},
        {JsonValue::MakeFloat(NAN), JsonValue::MakeFloat(NAN), false},
        {nan, int32_t{0}, false},
        {"5", int32_t{5}, false},
        {"5", "5", true},
        {"5", "5 ", false},
        {JsonValue(), JsonValue(), true},
        {JsonValue(), int32_t{0}, false},
        {JsonValue(), "", false},
        {JsonValue(), JsonObject{}, false},
        {JsonValue::MakeBool(true), JsonValue::MakeBool(true), true},
        {JsonValue::MakeBool(true), JsonValue::MakeBool(false), false},
        {JsonValue::MakeBool(true), int32_t{1}, false},
        {JsonObject{}, JsonArray{}, false},
        {ObjectOf({{"a", int32_t{1}}}), ObjectOf({{"a", 1.0}}), true},
        {ObjectOf({{"a", int32_t{1}}}), ObjectOf({{"b", int32_t{1}}}), false},
        {ObjectOf({{"a", int32_t{1}}}), ObjectOf({{"a", int32_t{2}}}), false},
        {ObjectOf({{"a", int32_t{1}}}), ObjectOf({{"a", int32_t{1}}, {"b", JsonValue()}}), false},
        {JsonArray{int32_t{1}, "x"}, JsonArray{1.0, "x"}, true},
        {JsonArray{int32_t{1}, "x"}, JsonArray{"x", int32_t{1}}, false},
        {JsonArray{int32_t{1}}, JsonArray{int32_t{1}, int32_t{1}}, false},
    };
    for (const auto& c : cases) {
        // Names the failing pair by its text, which does not show the kind: int 5 and unsigned 5
        // both read 5.
        SCOPED_TRACE(WriteJsonValue(c.left) + " vs " + WriteJsonValue(c.right));
        EXPECT_EQ(c.left == c.right, c.equal);
        EXPECT_EQ(c.right == c.left, c.equal);
    }
}

TEST(JsonValueTest, CopiesOwnTheirContents) {
    JsonValue original = ObjectOf({{"list", JsonArray{"a"}}});
    JsonValue copy = original;
    // Changes a list nested inside the copy: a copy that shared its inner containers would alter
    // original too.
    copy.ObjectValue()["list"].ArrayValue().push_back("b");
    copy.ObjectValue()["new"] = int32_t{1};
    EXPECT_EQ(WriteJsonValue(original), "{\"list\":[\"a\"]}");

    JsonValue assigned;
    assigned = original;
    original.ObjectValue().clear();
    EXPECT_EQ(WriteJsonValue(assigned), "{\"list\":[\"a\"]}");
}

TEST(JsonValueTest, AssignmentTakesKindAndItsContent) {
    JsonValue value(int32_t{7});
    value = JsonValue("text");
    EXPECT_EQ(WriteJsonValue(value), "\"text\"");
    value = JsonValue::MakeUInt(9);
    EXPECT_EQ(WriteJsonValue(value), "9");
    value = JsonValue();
    EXPECT_EQ(WriteJsonValue(value), "null");
    EXPECT_TRUE(value == JsonValue());
}

TEST(JsonValueTest, AssigningFromInsideItselfIsSafe) {
    JsonValue array = JsonArray{JsonArray{int32_t{1}, "two"}, "tail"};
    // The source lies inside the target. If the assignment freed the old array before copying
    // element 0, it would read destroyed memory.
    array = array.ArrayValue()[0];
    EXPECT_EQ(WriteJsonValue(array), "[1,\"two\"]");

    JsonValue object = ObjectOf({{"inner", ObjectOf({{"k", "v"}})}, {"other", int32_t{2}}});
    // The same trap with a move: the inner object has to be taken out before its owner's members
    // are released.
    object = std::move(object.ObjectValue()["inner"]);
    EXPECT_EQ(WriteJsonValue(object), "{\"k\":\"v\"}");
}

}  // namespace
