// Generated documents survive writing and reading back.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/Reader.h"
#include "json/Writer.h"

namespace {

using json::Array;
using json::Object;
using json::UnknownElement;

// Makes a random document from a seed. Objects and arrays nest by mutual recursion between
// MakeObject and MakeElement, and the depth passed along brings it to an end.
class DocumentMaker {
public:
    explicit DocumentMaker(uint32_t seed) : m_random(seed) {}

    // May return an empty object. The index after the last '#' differs for each member, so two
    // equal random texts still give different names.
    Object MakeObject(int depth) {
        Object object;
        const int count = Pick(0, 6);
        for (int i = 0; i < count; ++i) {
            // Names are made unique by their index; the rest is any bytes.
            object[MakeText() + "#" + std::to_string(i)] = MakeElement(depth + 1);
        }
        return object;
    }

private:
    // Both bounds are inclusive.
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    std::string MakeText() {
        std::string text;
        const int length = Pick(0, 12);
        for (int i = 0; i < length; ++i) {
            // Favour the bytes that need escapes or are otherwise special.
            static const char kSpecial[] = "\b\t\n\f\r\"\\/\x01\x1f\x7f\x80\xff{}[],: ";
            // About one byte in four comes from the table. sizeof counts the closing NUL, so the
            // last usable index is sizeof kSpecial - 2.
            text.push_back(Pick(0, 3) == 0 ? kSpecial[Pick(0, sizeof kSpecial - 2)] : static_cast<char>(Pick(0, 255)));
        }
        return text;
    }

    UnknownElement MakeElement(int depth) {
        // From depth 6 on only kinds 0 to 3 can be drawn, which hold no children, so the recursion
        // stops.
        const int kind = Pick(0, depth >= 6 ? 3 : 5);
        switch (kind) {
            // For example, 1/64 is 0.015625, while 1/128 would need a seventh decimal.
            case 0:
                // Multiples of 1/64 have at most six decimals, so they
                // come back exactly.
                return json::Number(Pick(-1000000000, 1000000000) / 64.0);
            case 1: return json::String(MakeText());
            case 2: return json::Boolean(Pick(0, 1) == 1);
            case 3: return json::Null();
            case 4: {
                Array array;
                const int count = Pick(0, 5);
                for (int i = 0; i < count; ++i) {
                    array.Insert(MakeElement(depth + 1));
                }
                return array;
            }
            // Passes depth unchanged because MakeObject adds the level itself.
            default: return MakeObject(depth);
        }
    }

    // Every Pick advances this generator, so an added or reordered call changes the documents that
    // the seeds give.
    std::mt19937 m_random;
};

TEST(RoundTripTest, GeneratedDocumentsReadBackEqual) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        const Object original = DocumentMaker(seed).MakeObject(0);
        std::string text;
        json::Writer::Write(original, text);

        Object copy;
        ASSERT_NO_THROW(json::Reader::Read(copy, text)) << "seed " << seed << ":\n" << text;
        ASSERT_TRUE(copy == original) << "seed " << seed << ":\n" << text;

        // Writing the copy must give the same bytes, which also compares member order and layout.
        std::string again;
        json::Writer::Write(copy, again);
        ASSERT_EQ(again, text) << "seed " << seed;
    }
}

// Precision beyond six decimals is lost on writing: 0.0000001 becomes 0.000000, and a third
// becomes 0.333333.
TEST(RoundTripTest, NumbersComeBackWithSixDecimals) {
    Object original;
    original["tiny"] = json::Number(0.0000001);
    original["third"] = json::Number(1.0 / 3.0);
    std::string text;
    json::Writer::Write(original, text);
    Object copy;
    json::Reader::Read(copy, text);
    EXPECT_EQ(copy["tiny"].CastTo<json::Number>().Value(), 0.0);
    EXPECT_EQ(copy["third"].CastTo<json::Number>().Value(), 0.333333);
}

}  // namespace
