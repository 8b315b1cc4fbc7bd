/*
 * Feeds JSON texts to Reader::Read and checks either the document it fills in or the exception it
 * throws. Failures are driven by a table: each row holds a text, the kind of exception, its
 * message and its location, and one parameterized test runs them all. The remaining tests cover
 * what is accepted, such as member order, number forms, escapes and raw bytes, and how duplicate
 * names are found. Locations are zero-based, and a token's end is one past its last character.
 */
#include "json/Reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using json::Reader;
using Location = Reader::Location;

// Shortens the table rows. In "{\n\"a\":\n  ]}" the bracket is on the third line after two spaces,
// with nine characters before it, hence At(2, 2, 9).
Location At(uint32_t line, uint32_t column, uint32_t offset) { return Location{line, column, offset}; }

std::string Show(const Location& l) {
    return std::to_string(l.m_nLine) + ":" + std::to_string(l.m_nColumn) + "@" + std::to_string(l.m_nOffset);
}

// Selects the exception type a row expects, ScanException for InScanner and ParseException for
// InParser.
enum class Fails { InScanner, InParser };

// One faulty text and everything the exception must report about it.
struct ErrorCase {
    // Also becomes the test's name, so it must stay unique after characters other than letters and
    // digits have turned into underscores.
    const char* what;
    // A std::string rather than a C string, because one row has a NUL in the middle of its text.
    std::string text;
    Fails kind;
    std::string message;
    Location begin;  // the scanner's location for a scan error
    Location end;    // unused for a scan error
};

// GoogleTest finds this overload by its name and uses it to print the parameter; otherwise it
// would fall back to a dump of the object's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

// The location expected when the text ends too soon, as there is no token to point at. It also
// fills the end column of scan errors, which is not compared.
const Location kZero{};

// The explicit length of 8 keeps the NUL and the brace after it. Built from the literal alone, the
// string would stop after the 1.
std::string WithNul() { return std::string("{\"a\":1\0}", 8); }

// Every message of the reader, with where it is reported.
const ErrorCase kErrorCases[] = {
    {"empty text", "", Fails::InParser, "Unexpected End of token stream", kZero, kZero},
    {"whitespace only", " \t\r\n\v\f ", Fails::InParser, "Unexpected End of token stream", kZero, kZero},
    {"top level array", "[1]", Fails::InParser, "Unexpected token: [", At(0, 0, 0), At(0, 1, 1)},
    {"top level string", "\"abc\"", Fails::InParser, "Unexpected token: abc", At(0, 0, 0), At(0, 5, 5)},
    {"two objects", "{}{}", Fails::InParser, "Expected End of token stream; found {", At(0, 2, 2), At(0, 3, 3)},
    {"token after object", "{} 1", Fails::InParser, "Expected End of token stream; found 1", At(0, 3, 3), At(0, 4, 4)},
    {"comma before brace", "{\"a\":1,}", Fails::InParser, "Unexpected token: }", At(0, 7, 7), At(0, 8, 8)},
    {"comma before bracket", "{\"a\":[1,]}", Fails::InParser, "Unexpected token: ]", At(0, 8, 8), At(0, 9, 9)},
    {"duplicate member", "{\"a\":1,\"a\":2}", Fails::InParser, "Duplicate object member token: a", At(0, 7, 7),
     At(0, 10, 10)},
    {"point first", "{\"a\":.5}", Fails::InScanner, "Unexpected character in stream: .", At(0, 5, 5), kZero},
    {"plus first", "{\"a\":+1}", Fails::InScanner, "Unexpected character in stream: +", At(0, 5, 5), kZero},
    {"letter", "{\"a\":x}", Fails::InScanner, "Unexpected character in stream: x", At(0, 5, 5), kZero},
    {"high byte", "{\"a\":\xC3}", Fails::InScanner, "Unexpected character in stream: \xC3", At(0, 5, 5), kZero},
    {"two points", "{\"a\":1.2.3}", Fails::InParser, "Unexpected character in NUMBER token: 1.2.3", At(0, 5, 5),
     At(0, 10, 10)},
    {"lone minus", "{\"a\":-}", Fails::InParser, "Unexpected character in NUMBER token: -", At(0, 5, 5), At(0, 6, 6)},
    {"two minus signs", "{\"a\":--1}", Fails::InParser, "Unexpected character in NUMBER token: --1", At(0, 5, 5),
     At(0, 8, 8)},
    {"empty exponent", "{\"a\":1e}", Fails::InParser, "Unexpected character in NUMBER token: 1e", At(0, 5, 5),
     At(0, 7, 7)},
    {"minus inside", "{\"a\":1-2}", Fails::InParser, "Unexpected character in NUMBER token: 1-2", At(0, 5, 5),
     At(0, 8, 8)},
    // what() ends at the NUL that the token's text holds
    {"NUL in number", WithNul(), Fails::InParser, "Unexpected character in NUMBER token: 1", At(0, 5, 5), At(0, 7, 7)},
    {"tru", "{\"a\":tru}", Fails::InScanner, "Expected string: true", At(0, 9, 9), kZero},
    {"fals", "{\"a\":fals}", Fails::InScanner, "Expected string: false", At(0, 10, 10), kZero},
    {"nul", "{\"a\":nul}", Fails::InScanner, "Expected string: null", At(0, 9, 9), kZero},
    {"word cut by the end", "{\"a\":tr", Fails::InScanner, "Expected string: true", At(0, 7, 7), kZero},
    {"word then letter", "{\"a\":truex}", Fails::InScanner, "Unexpected character in stream: x", At(0, 9, 9), kZero},
    {"unterminated string", "{\"a\":\"abc", Fails::InScanner, "Expected string: \"", At(0, 9, 9), kZero},
    {"trailing backslash", "{\"a\":\"ab\\", Fails::InScanner, "Expected string: \"", At(0, 9, 9), kZero},
    {"backslash u", "{\"a\":\"\\u0041\"}", Fails::InScanner, "Unrecognized escape sequence found in string: \\u",
     At(0, 8, 8), kZero},
    {"backslash x", "{\"a\":\"\\x\"}", Fails::InScanner, "Unrecognized escape sequence found in string: \\x",
     At(0, 8, 8), kZero},
    {"end after value", "{\"a\":1", Fails::InParser, "Unexpected End of token stream", kZero, kZero},
    {"end after colon", "{\"a\":", Fails::InParser, "Unexpected end of token stream", kZero, kZero},
    {"end after name", "{\"a\"", Fails::InParser, "Unexpected End of token stream", kZero, kZero},
    {"end after brace", "{", Fails::InParser, "Unexpected End of token stream", kZero, kZero},
    {"end inside array", "{\"a\":[", Fails::InParser, "Unexpected End of token stream", kZero, kZero},
    {"end after array comma", "{\"a\":[1,", Fails::InParser, "Unexpected end of token stream", kZero, kZero},
    {"missing colon", "{\"a\" 1}", Fails::InParser, "Unexpected token: 1", At(0, 5, 5), At(0, 6, 6)},
    {"number as name", "{1:2}", Fails::InParser, "Unexpected token: 1", At(0, 1, 1), At(0, 2, 2)},
    {"missing value", "{\"a\":}", Fails::InParser, "Unexpected token: }", At(0, 5, 5), At(0, 6, 6)},
    {"colon as value", "{\"a\"::1}", Fails::InParser, "Unexpected token: :", At(0, 5, 5), At(0, 6, 6)},
    {"missing comma", "{\"a\":1 \"b\":2}", Fails::InParser, "Unexpected token: b", At(0, 7, 7), At(0, 10, 10)},
    {"missing array comma", "{\"a\":[1 2]}", Fails::InParser, "Unexpected token: 2", At(0, 8, 8), At(0, 9, 9)},
    {"scan error wins", "{\"a\" 1, @}", Fails::InScanner, "Unexpected character in stream: @", At(0, 8, 8), kZero},
    {"location on a later line", "{\n\"a\":\n  ]}", Fails::InParser, "Unexpected token: ]", At(2, 2, 9), At(2, 3, 10)},
    {"raw line feed in a string", "{\"a\":\"x\ny\",\"a\":1}", Fails::InParser, "Duplicate object member token: a",
     At(1, 3, 11), At(1, 6, 14)},
    {"escaped line feed is no new line", "{\"a\":\"x\\ny\",\"a\":1}", Fails::InParser,
     "Duplicate object member token: a", At(0, 12, 12), At(0, 15, 15)},
    {"duplicate in nested object", "{\"o\":{\"k\":1,\"k\":1}}", Fails::InParser, "Duplicate object member token: k",
     At(0, 12, 12), At(0, 15, 15)},
};

// Carries no state of its own; the row under test comes from GetParam().
class ReaderErrorTest : public testing::TestWithParam<ErrorCase> {};

// Runs one row. The row "scan error wins" also fixes the order of work: its stray 1 at offset 5 is
// a parse error, yet the bad character at offset 8 is what gets reported, so the scanner has to go
// through the text before the parser complains.
TEST_P(ReaderErrorTest, ReportsMessageAndLocation) {
    const ErrorCase& c = GetParam();
    json::Object result;
    try {
        Reader::Read(result, c.text);
        FAIL() << "no exception";
    } catch (const Reader::ScanException& e) {
        // The kind is checked first and ends the test on a mismatch, because the locations mean
        // different things for the two exceptions.
        ASSERT_EQ(c.kind, Fails::InScanner) << e.what();
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.m_locError, c.begin) << Show(e.m_locError);
    } catch (const Reader::ParseException& e) {
        ASSERT_EQ(c.kind, Fails::InParser) << e.what();
        EXPECT_EQ(std::string(e.what()), c.message);
        // Begin and end enclose the token as it stands in the text, quotes included: the second
        // "a" in {"a":1,"a":2} runs from 7 to 10, although the message shows the name without
        // quotes.
        EXPECT_EQ(e.m_locTokenBegin, c.begin) << Show(e.m_locTokenBegin);
        EXPECT_EQ(e.m_locTokenEnd, c.end) << Show(e.m_locTokenEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(AllMessages, ReaderErrorTest, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameterized test's name, so "top level array" becomes
                             // top_level_array.
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// One text fails in the scanner and the other in the parser, so a caller can handle both by
// catching json::Exception.
TEST(ReaderTest, BothExceptionsAreJsonExceptions) {
    json::Object result;
    EXPECT_THROW(Reader::Read(result, "@"), json::Exception);
    EXPECT_THROW(Reader::Read(result, "[]"), json::Exception);
}

TEST(ReaderTest, ReadsEveryKindInOrder) {
    json::Object doc;
    Reader::Read(doc,
                 " {\"s\" : \"text\", \"n\": -12.5e1, \"t\":true, \"f\":false, \"z\":null,\n"
                 "  \"a\":[1, \"two\", [], {}], \"o\":{\"inner\":{\"deep\":[null]}}, \"e\":{} }\n");
    // Stops the test if the count is wrong, so that the loop below cannot index past the end of
    // names.
    ASSERT_EQ(doc.Size(), 8u);
    const char* names[] = {"s", "n", "t", "f", "z", "a", "o", "e"};
    size_t i = 0;
    for (const auto& member : doc) {
        EXPECT_EQ(member.name, names[i++]);
    }
    // Lookups go through a const reference with Find, so they cannot add members to the document
    // as assignment through operator[] does.
    const json::Object& c = doc;
    EXPECT_EQ(c.Find("s")->element.CastTo<json::String>().Value(), "text");
    EXPECT_EQ(c.Find("n")->element.CastTo<json::Number>().Value(), -125.0);
    EXPECT_TRUE(c.Find("t")->element.CastTo<json::Boolean>().Value());
    EXPECT_FALSE(c.Find("f")->element.CastTo<json::Boolean>().Value());
    // A null reads back as an element equal to a default-constructed UnknownElement.
    EXPECT_TRUE(c.Find("z")->element == json::UnknownElement());
    const json::Array& a = c.Find("a")->element.CastTo<json::Array>();
    // Must hold before the elements are reached by index below.
    ASSERT_EQ(a.Size(), 4u);
    EXPECT_EQ(a.Begin()[0].CastTo<json::Number>().Value(), 1.0);
    EXPECT_EQ(a.Begin()[1].CastTo<json::String>().Value(), "two");
    EXPECT_TRUE(a.Begin()[2].CastTo<json::Array>().Empty());
    EXPECT_TRUE(a.Begin()[3].CastTo<json::Object>().Empty());
    const json::Object& inner =
        c.Find("o")->element.CastTo<json::Object>().Find("inner")->element.CastTo<json::Object>();
    // The null inside the array counts as an element, so the size is 1 and not 0.
    EXPECT_EQ(inner.Find("deep")->element.CastTo<json::Array>().Size(), 1u);
    EXPECT_TRUE(c.Find("e")->element.CastTo<json::Object>().Empty());
}

TEST(ReaderTest, EmptyObjectGivesEmptyResult) {
    json::Object doc;
    Reader::Read(doc, "{}");
    EXPECT_TRUE(doc.Empty());
}

// The number as it stands in the text and the double it must give.
struct NumberCase {
    const char* text;
    double value;
};

// The reader takes more forms than the JSON grammar: leading zeros without an octal meaning (0012
// is 12), a point with no digits after it, and "-.5", although ".5" alone is rejected in the error
// table. The "-0" row does not check the sign, as -0.0 equals 0.0.
TEST(ReaderTest, NumbersAsTheCLibraryReadsThem) {
    const NumberCase cases[] = {
        {"0012", 12.0},  {"1.", 1.0},     {"-0", 0.0},
        {"1e3", 1000.0}, {"1E+2", 100.0}, {"2.5e-1", 0.25},
        {"1.e2", 100.0}, {"-.5", -0.5},   {"123456789012", 123456789012.0},
        {"0.1", 0.1},    {"1e-400", 0.0}, {"4.9e-324", 4.9e-324},
    };
    for (const NumberCase& c : cases) {
        json::Object doc;
        // A number must stand inside an object, since any other top-level value is an error.
        Reader::Read(doc, std::string("{\"n\":") + c.text + "}");
        EXPECT_EQ(doc["n"].CastTo<json::Number>().Value(), c.value) << c.text;
    }
}

// A number too large for a double is not an error; it becomes infinity with the sign kept.
TEST(ReaderTest, ExponentBeyondRangeIsInfinity) {
    json::Object doc;
    Reader::Read(doc, "{\"big\":1e400,\"small\":-1e999}");
    EXPECT_EQ(doc["big"].CastTo<json::Number>().Value(), HUGE_VAL);
    EXPECT_EQ(doc["small"].CastTo<json::Number>().Value(), -HUGE_VAL);
}

TEST(ReaderTest, EscapesAndRawBytes) {
    json::Object doc;
    // The first member uses all the escapes the reader is shown to accept, with \/ giving a plain
    // slash. The second holds a line feed, a control byte and a two-byte UTF-8 character
    // unescaped, and they must come through unchanged.
    Reader::Read(doc, "{\"e\":\"\\\"\\/\\\\\\b\\f\\n\\r\\t\",\"raw\":\"a\nb\x01\xC3\xA9\"}");
    EXPECT_EQ(doc["e"].CastTo<json::String>().Value(), "\"/\\\b\f\n\r\t");
    EXPECT_EQ(doc["raw"].CastTo<json::String>().Value(), "a\nb\x01\xC3\xA9");
}

// Read does not clear the object it is given, so a caller who wants only the new members must pass
// an empty one.
TEST(ReaderTest, MembersAreAppendedAfterExistingOnes) {
    json::Object doc;
    doc["first"] = json::Number(1);
    Reader::Read(doc, "{\"second\":2}");
    ASSERT_EQ(doc.Size(), 2u);
    EXPECT_EQ(doc.Begin()->name, "first");
    EXPECT_EQ(std::next(doc.Begin())->name, "second");

    // Names already in the object count as well: "first" occurs once in this text but was there
    // before the call.
    try {
        Reader::Read(doc, "{\"first\":3}");
        FAIL() << "duplicate of an existing member";
    } catch (const Reader::ParseException& e) {
        EXPECT_STREQ(e.what(), "Duplicate object member token: first");
    }
    EXPECT_EQ(doc.Size(), 2u);  // names stay unique
}

// Checks that both acceptance and duplicate detection hold with a thousand members.
TEST(ReaderTest, DuplicatesInLargeObjects) {
    std::string text = "{";
    // Each member leaves a comma behind it, so the text is complete only once a final member and
    // the brace are added.
    for (int i = 0; i < 1000; ++i) {
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    json::Object doc;
    Reader::Read(doc, text + "\"last\":0}");
    EXPECT_EQ(doc.Size(), 1001u);

    json::Object dup;
    try {
        Reader::Read(dup, text + "\"m500\":0}");
        FAIL() << "duplicate in a large object";
    } catch (const Reader::ParseException& e) {
        EXPECT_STREQ(e.what(), "Duplicate object member token: m500");
        // The repeated name is appended directly after text, so its opening quote is at offset
        // text.size().
        EXPECT_EQ(e.m_locTokenBegin.m_nOffset, text.size());
    }
}

// The value of a repeated member is parsed before the duplicate is reported. Here that value, [},
// is itself faulty, so its error is the one thrown.
TEST(ReaderTest, ErrorInsideDuplicatesValueComesFirst) {
    json::Object doc;
    try {
        Reader::Read(doc, "{\"a\":1,\"a\":[}");
        FAIL();
    } catch (const Reader::ParseException& e) {
        EXPECT_STREQ(e.what(), "Unexpected token: }");
    }
}

}  // namespace
