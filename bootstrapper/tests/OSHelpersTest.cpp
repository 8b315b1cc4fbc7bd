// The number/text converters.

#include "bootstrapper/platform/OSHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace Bootstrapper {
namespace {

TEST(ConvertersTest, Numbers) {
  // Conversion stops at the first character that is no digit and keeps what was read.
  EXPECT_EQ(StringToInt("42abc"), 42);
  EXPECT_EQ(StringToInt(std::string("-7")), -7);
  // The cast picks the overload for C strings; null gives 0.
  EXPECT_EQ(StringToInt(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(StringToInt64("9000000000"), 9000000000LL);
  EXPECT_EQ(StringToInt64(std::string(" -12")), -12);

  struct HexCase {
    const char* text;
    uint64_t value;
  };
  // A character that is no hex digit counts as a zero digit instead of ending the number: "1g" is
  // 1 * 16 + 0 = 16.
  const HexCase hex[] = {
      {"ff", 255},
      {"1g", 16},
      {"", 0},
      {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
      {"DeadBeef", 0xDEADBEEFull},
      {"10000000000000000", 0},  // the seventeenth digit falls outside 64 bits
  };
  for (const auto& h : hex) EXPECT_EQ(HexStringToUInt64(h.text), h.value) << h.text;
  EXPECT_EQ(HexStringToUInt64(std::string("a")), 10u);
  EXPECT_EQ(HexStringToUInt64(static_cast<const char*>(nullptr)), 0u);
}

TEST(ConvertersTest, Texts) {
  struct GroupCase {
    int64_t value;
    const char* text;
  };
  // The sign is not counted when grouping, so -123 gets no comma. INT64_MIN is listed because its
  // positive value does not fit in 64 bits.
  const GroupCase groups[] = {
      {-1234567, "-1,234,567"},
      {999, "999"},
      {-123, "-123"},
      {1000, "1,000"},
      {0, "0"},
      {123456, "123,456"},
      {-100000, "-100,000"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& g : groups) EXPECT_EQ(Int64ToGroupedString(g.value), g.text);

  // The size must include the terminating null: five digits need six bytes. A buffer that is too
  // small gives nullptr, otherwise the buffer itself is returned.
  char five[5];
  EXPECT_EQ(Int64ToString(12345, five, sizeof five), nullptr);
  char six[6];
  EXPECT_EQ(Int64ToString(12345, six, sizeof six), six);
  EXPECT_STREQ(six, "12345");
  EXPECT_EQ(Int64ToString(-5), "-5");
  EXPECT_EQ(Int64ToString(1, nullptr, 10), nullptr);

  char hex[18];
  EXPECT_EQ(UInt64ToHexString(0xFFFFFFFFFFFFFFFFull, hex, sizeof hex), hex);
  EXPECT_STREQ(hex, "ffffffffffffffff");
  EXPECT_EQ(UInt64ToHexString(255), "ff");
  char two[2];
  // "ff" needs three bytes.
  EXPECT_EQ(UInt64ToHexString(255, two, sizeof two), nullptr);

  EXPECT_EQ(DoubleToString(3.14159), "3.14");
  char d[8];
  EXPECT_EQ(DoubleToString(-0.5, d, sizeof d), d);
  EXPECT_STREQ(d, "-0.50");
  EXPECT_EQ(DoubleToString(12345.678, d, 8), nullptr);  // "12345.68" needs 9 bytes
}

}  // namespace
}  // namespace Bootstrapper
