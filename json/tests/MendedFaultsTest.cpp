// Faults the reader, the writer and integer fields must not have: numbers
// that depend on the process locale, unbounded nesting, integer casts out of
// range, and long numbers cut short.

#include <gtest/gtest.h>

#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "json/NumberCast.h"
#include "json/Reader.h"
#include "json/Writer.h"

namespace {

using json::Number;
using json::Object;
using json::Reader;

// The output string starts empty, so the result is exactly one written document and the tests can
// compare it whole.
std::string Written(const Object& document) {
    std::string out;
    json::Writer::Write(document, out);
    return out;
}

// A locale whose decimal separator is a comma, made for this thread only, or
// null when the system has none installed.
locale_t MakeCommaLocale() {
    // Tried in order until one works, because systems differ in which locales they install and in
    // how they spell the UTF-8 suffix.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8",  "de_DE",       "fr_FR.UTF-8", "fr_FR.utf8",
                           "fr_FR",       "ru_RU.UTF-8", "nl_NL.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"};
    for (const char* name : names) {
        // The caller owns the locale returned by this function and must free it; a null result
        // means the name is not installed here.
        locale_t locale = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
        if (locale == static_cast<locale_t>(nullptr)) {
            continue;
        }
        // uselocale changes only the calling thread and hands back the earlier locale. That one is
        // restored before the candidate can be freed, since a locale must not be freed while a
        // thread uses it.
        locale_t previous = uselocale(locale);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%f", 1.5);
        uselocale(previous);
        // Finding the name is not enough: the locale must really print 1.5 with a comma, or the
        // test using it would prove nothing.
        if (std::string(buffer) == "1,500000") {
            return locale;
        }
        freelocale(locale);
    }
    return static_cast<locale_t>(nullptr);
}

TEST(MendedFaultsTest, NumbersIgnoreACommaDecimalLocale) {
    locale_t comma = MakeCommaLocale();
    if (comma == static_cast<locale_t>(nullptr)) {
        GTEST_SKIP() << "no comma-decimal locale is installed";
    }
    // The comma locale covers only the write and the read. The checks come after the old locale is
    // back.
    locale_t previous = uselocale(comma);

    Object document;
    document["n"] = Number(1.5);
    document["m"] = Number(-1234567.25);
    const std::string text = Written(document);

    Object read;
    // Besides the decimal point this covers both ends of the range: 1e400 is too large for a
    // double and must give HUGE_VAL, while 1e-400 is too small and must give zero.
    Reader::Read(read, "{\"a\":1.5,\"b\":2.5e-3,\"c\":1e400,\"d\":1e-400}");

    uselocale(previous);
    freelocale(comma);

    EXPECT_EQ(text, "{\n\t\"n\" : 1.500000,\n\t\"m\" : -1234567.250000\n}");
    EXPECT_EQ(read["a"].CastTo<Number>().Value(), 1.5);
    EXPECT_EQ(read["b"].CastTo<Number>().Value(), 0.0025);
    EXPECT_EQ(read["c"].CastTo<Number>().Value(), HUGE_VAL);
    EXPECT_EQ(read["d"].CastTo<Number>().Value(), 0.0);
}

// Builds a text with exactly the given number of open levels, which must be at least 1 because
// levels - 1 is unsigned. Three levels of '[' give {"a":[[]]}, and two levels of '{' give
// {"a":{"a":1}}.
std::string Nested(uint32_t levels, char open, char close) {
    // The top-level object counts as the first level.
    std::string text = "{\"a\":";
    text.append(levels - 1, open);
    // Objects need a name before each child, so the prefix built above is dropped and the text is
    // built afresh.
    if (open == '{') {
        // Each object but the innermost holds its child under "a".
        text.clear();
        for (uint32_t i = 0; i < levels; ++i) {
            text += "{\"a\":";
        }
        text += "1";
        text.append(levels, close);
        return text;
    }
    text.append(levels - 1, close);
    return text + "}";
}

TEST(MendedFaultsTest, NestingIsBounded) {
    for (char open : {'[', '{'}) {
        const char close = open == '[' ? ']' : '}';
        Object ok;
        // Exactly kMaxDepth levels must still be accepted; the block below adds one more.
        EXPECT_NO_THROW(Reader::Read(ok, Nested(Reader::kMaxDepth, open, close))) << open;

        Object tooDeep;
        try {
            Reader::Read(tooDeep, Nested(Reader::kMaxDepth + 1, open, close));
            ADD_FAILURE() << "nesting beyond the limit accepted: " << open;
        } catch (const Reader::ParseException& e) {
            // The limit is spelled out in this text, so a change to kMaxDepth must be made here
            // too.
            EXPECT_STREQ(e.what(), "Nesting too deep: more than 512 levels of objects and arrays");
            // The error points at the first bracket beyond the limit. The prefix {"a": is 5
            // characters long, so with a limit of 512 the extra '[' follows 511 others at 5 + 511
            // = 516, and the extra '{' follows 512 whole prefixes at 5 * 512 = 2560.
            const uint32_t offset = open == '[' ? 5 + (Reader::kMaxDepth - 1) : 5 * Reader::kMaxDepth;
            EXPECT_EQ(e.m_locTokenBegin.m_nOffset, offset);
            EXPECT_EQ(e.m_locTokenEnd.m_nOffset, offset + 1);
        }
    }
}

TEST(MendedFaultsTest, HugeNestingFailsWithoutOverflowingTheStack) {
    std::string text = "{\"a\":";
    // A million arrays are opened and none is closed. A reader that recursed once for each of them
    // could exhaust the stack before it reached the end of the text, so it has to give up with an
    // exception early.
    text.append(1000000, '[');
    Object document;
    EXPECT_THROW(Reader::Read(document, text), Reader::ParseException);
}

TEST(MendedFaultsTest, IntegerCastsClampAndNanGivesZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One input with the result expected for each target type.
    struct Case {
        double value;
        int32_t i32;
        int64_t i64;
        uint32_t u32;
    };
    // Fractions are cut toward zero before the range matters: 2147483647.9 still fits int32_t, and
    // 2147483648.0 is the first value to be clamped. 9223372036854775808.0 is 2^63, one more than
    // INT64_MAX, while its negative is exactly INT64_MIN.
    const Case cases[] = {
        {0.0, 0, 0, 0},
        {1.9, 1, 1, 1},
        {-1.9, -1, -1, 0},
        {-0.5, 0, 0, 0},
        {2147483647.9, INT32_MAX, 2147483647, 2147483647u},
        {2147483648.0, INT32_MAX, 2147483648LL, 2147483648u},
        {-2147483648.9, INT32_MIN, -2147483648LL, 0},
        {-2147483649.0, INT32_MIN, -2147483649LL, 0},
        {4294967295.5, INT32_MAX, 4294967295LL, UINT32_MAX},
        {4294967296.0, INT32_MAX, 4294967296LL, UINT32_MAX},
        {1e10, INT32_MAX, 10000000000LL, UINT32_MAX},
        {-1e10, INT32_MIN, -10000000000LL, 0},
        {9223372036854775808.0, INT32_MAX, INT64_MAX, UINT32_MAX},
        {-9223372036854775808.0, INT32_MIN, INT64_MIN, 0},
        {1e300, INT32_MAX, INT64_MAX, UINT32_MAX},
        {inf, INT32_MAX, INT64_MAX, UINT32_MAX},
        {-inf, INT32_MIN, INT64_MIN, 0},
        {nan, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::NumberToInteger<int32_t>(c.value), c.i32) << c.value;
        EXPECT_EQ(json::NumberToInteger<int64_t>(c.value), c.i64) << c.value;
        EXPECT_EQ(json::NumberToInteger<uint32_t>(c.value), c.u32) << c.value;
    }
    EXPECT_EQ(json::NumberToInteger<uint64_t>(1e30), UINT64_MAX);
    EXPECT_EQ(json::NumberToInteger<uint8_t>(300.0), 255);
}

// Gives the reference text. The longest result, for -DBL_MAX, has a sign, 309 digits, a point and
// six decimals, 317 characters in all, so the buffer has room to spare.
std::string PrintfF(double value) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

TEST(MendedFaultsTest, LongNumbersAreWrittenWhole) {
    for (double value : {1e31, -1e31, 1e300, DBL_MAX, -DBL_MAX, 123.456, 5e-324}) {
        Object document;
        document["n"] = Number(value);
        const std::string text = Written(document);
        EXPECT_EQ(text, "{\n\t\"n\" : " + PrintfF(value) + "\n}");

        Object copy;
        Reader::Read(copy, text);
        // Six decimals cannot hold every small value: 5e-324 is written as 0.000000 and reads back
        // as zero. The larger values here lose nothing.
        if (std::fabs(value) >= 1) {
            EXPECT_EQ(copy["n"].CastTo<Number>().Value(), value) << text;
        }
    }
    Object document;
    document["n"] = Number(-DBL_MAX);
    // The frame around the number, plus 1 for the minus sign, 309 integer digits, and 7 for the
    // point and six decimals.
    EXPECT_EQ(Written(document).size(), std::string("{\n\t\"n\" : \n}").size() + 1 + 309 + 7);
}

// JSON has no notation for NaN or the infinities, so null takes their place and the text remains
// readable.
TEST(MendedFaultsTest, NonFiniteNumbersAreWrittenAsNull) {
    Object document;
    document["nan"] = Number(std::numeric_limits<double>::quiet_NaN());
    document["inf"] = Number(HUGE_VAL);
    document["-inf"] = Number(-HUGE_VAL);
    const std::string text = Written(document);
    EXPECT_EQ(text, "{\n\t\"nan\" : null,\n\t\"inf\" : null,\n\t\"-inf\" : null\n}");
    Object copy;
    EXPECT_NO_THROW(Reader::Read(copy, text));
}

}  // namespace
