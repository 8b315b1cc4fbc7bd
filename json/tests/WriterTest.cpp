/*
 * Pins the exact text that json::Writer produces, down to tabs, line breaks and digits. Each test
 * builds a document in memory and compares the whole output string. Most go through Written, which
 * starts from an empty string because Write appends to what it is given.
 */
#include "json/Writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/Reader.h"

namespace {

using json::Array;
using json::Boolean;
using json::Null;
using json::Number;
using json::Object;
using json::String;
using json::Writer;

std::string Written(const Object& document) {
    std::string out;
    Writer::Write(document, out);
    return out;
}

TEST(WriterTest, EmptyObjectHasNoLineBreak) { EXPECT_EQ(Written(Object()), "{}"); }

TEST(WriterTest, OneNumberMember) {
    Object document;
    document["a"] = Number(1);
    EXPECT_EQ(Written(document), "{\n\t\"a\" : 1.000000\n}");
}

TEST(WriterTest, ExactLayout) {
    Object inner;
    inner["x"] = String("y");
    // The expected -2 under "list" appears only if ConvertTo gives access to the array held in the
    // member, not to a copy.
    inner["list"].ConvertTo<Array>().Insert(Number(-2));
    Array array;
    array.Insert(Number(0.5));
    array.Insert(Object());
    array.Insert(Array());
    // The same object is also a direct member below, so indentation must follow depth: its -2 has
    // three tabs there and four here.
    array.Insert(inner);

    Object document;
    // The names are not in alphabetical order, so the expected text also checks that members come
    // out in the order of insertion.
    document["emptyArray"] = Array();
    document["emptyObject"] = Object();
    document["null"] = Null();
    document["yes"] = Boolean(true);
    document["no"] = Boolean(false);
    document["inner"] = inner;
    document["array"] = array;

    const std::string expected =
        "{\n"
        "\t\"emptyArray\" : [],\n"
        "\t\"emptyObject\" : {},\n"
        "\t\"null\" : null,\n"
        "\t\"yes\" : true,\n"
        "\t\"no\" : false,\n"
        "\t\"inner\" : {\n"
        "\t\t\"x\" : \"y\",\n"
        "\t\t\"list\" : [\n"
        "\t\t\t-2.000000\n"
        "\t\t]\n"
        "\t},\n"
        "\t\"array\" : [\n"
        "\t\t0.500000,\n"
        "\t\t{},\n"
        "\t\t[],\n"
        "\t\t{\n"
        "\t\t\t\"x\" : \"y\",\n"
        "\t\t\t\"list\" : [\n"
        "\t\t\t\t-2.000000\n"
        "\t\t\t]\n"
        "\t\t}\n"
        "\t]\n"
        "}";
    EXPECT_EQ(Written(document), expected);
}

TEST(WriterTest, TheSevenEscapesOnly) {
    Object document;
    document["s"] = String("\b\t\n\f\r\"\\");
    // The explicit length of 8 keeps the zero byte and the z after it, which a plain C string
    // would lose.
    document["plain"] = String(std::string("/\x01\x1f\x7f\xC3\xA9\0z", 8));
    document["na\"me\n"] = Number(0);
    // An array rather than a pointer, so that sizeof counts past the embedded zero byte; the 1
    // taken off below is the terminator.
    static const char kExpected[] =
        "{\n"
        "\t\"s\" : \"\\b\\t\\n\\f\\r\\\"\\\\\",\n"
        "\t\"plain\" : \"/\x01\x1f\x7f\xC3\xA9\0z\",\n"
        "\t\"na\\\"me\\n\" : 0.000000\n"
        "}";
    EXPECT_EQ(Written(document), std::string(kExpected, sizeof kExpected - 1));
}

TEST(WriterTest, NumbersInFixedPointWithSixDecimals) {
    // Digits past the sixth decimal are rounded, so 0.0000019 gives 0.000002, while negative zero
    // keeps its sign and 1e20 gets no exponent.
    const std::pair<double, const char*> cases[] = {
        {1, "1.000000"},         {0.5, "0.500000"},
        {-2, "-2.000000"},       {0.0000001, "0.000000"},
        {0.0000019, "0.000002"}, {123456.7890125, "123456.789012"},
        {-0.0, "-0.000000"},     {1e20, "100000000000000000000.000000"},
    };
    for (const auto& [value, text] : cases) {
        Object document;
        document["n"] = Number(value);
        EXPECT_EQ(Written(document), std::string("{\n\t\"n\" : ") + text + "\n}") << text;
    }
}

TEST(WriterTest, AppendsToWhatTheStringHolds) {
    Object document;
    document["a"] = Null();
    std::string out = "x";
    Writer::Write(document, out);
    // Nothing separates documents written one after another.
    Writer::Write(Object(), out);
    Writer(out).Visit(document);
    EXPECT_EQ(out, "x{\n\t\"a\" : null\n}{}{\n\t\"a\" : null\n}");
}

}  // namespace
