// Sector compression: round trips of every type, the choice among steps, the
// stored fallback, unknown types and the size checks of untrusted input.
#include "archive/Compression.h"

#include <bzlib.h>
#include <lzma.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/CoreServices.h"
#include "archive/Errors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using System_KComp::Step;

// Steps of 7 through the 60-character phrase, moved on by one more every 13 bytes, give text that
// repeats after 780 bytes: 780 * 7 + 60 = 5520 = 92 * 60. Larger sizes therefore compress well.
// The terminator is left out of the phrase, so the text holds no zero byte.
Bytes Text(size_t n) {
  static const char kWords[] = "the quick brown fox jumps over the lazy dog and the archive ";
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(kWords[(i * 7 + i / 13) % (sizeof kWords - 1)]);
  return b;
}
// A xorshift generator, so each seed gives the same bytes on each run. The seed must not be 0,
// because that state never changes and would yield only zeros.
Bytes Random(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  for (auto& c : b) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<uint8_t>(seed);
  }
  return b;
}
// Single bytes stand 97 apart with runs of 96 zeros between them. The one at offset 0 is itself 0,
// so the data begins with zeros.
Bytes Sparse(size_t n) {
  Bytes b(n, 0);
  for (size_t i = 0; i < n; i += 97) b[i] = static_cast<uint8_t>(i);
  return b;
}

// The data is empty when ok is false, and the flag is whatever Compress left there.
struct Result {
  bool ok;
  Bytes data;
  uint8_t flag;
};

// The capacity passed in is the input length, so a result can never be longer than its source. The
// buffer has one spare byte, which also gives an empty input a real address.
Result Pack(const Bytes& in, std::vector<Step> steps) {
  Bytes out(in.size() + 1);
  uint32_t length = static_cast<uint32_t>(in.size());
  // 0xEE is neither of the two expected values, so a Compress that forgets to set the flag is
  // noticed.
  uint8_t flag = 0xEE;
  bool ok = System_KComp::Compress(out.data(), &length, &flag, in.data(), static_cast<uint32_t>(in.size()),
                                   static_cast<uint32_t>(steps.size()), steps.data());
  out.resize(ok ? length : 0);
  return {ok, out, flag};
}

// The buffer is filled with 0xCC first, so bytes the decoder failed to write don't pass for zeros.
// On failure the output keeps its expected size and must not be used.
bool Unpack(const Bytes& packed, uint32_t expected, Bytes* out) {
  out->assign(expected, 0xCC);
  uint32_t length = expected;
  bool ok = System_KComp::Decompress(out->data(), &length, packed.data(), static_cast<uint32_t>(packed.size()));
  if (ok) out->resize(length);
  return ok;
}

struct Input {
  const char* name;
  Bytes data;
};

// The inputs cover both outcomes. A single byte can't shrink, since the type byte alone would take
// its place, while long text and zeros can.
std::vector<Input> Inputs() {
  return {
      {"one byte", Bytes{7}},
      {"tiny text", Text(40)},
      {"text 4 KiB", Text(4096)},
      {"text 64 KiB", Text(65536)},
      {"random 4 KiB", Random(4096)},
      {"zeros 4 KiB", Bytes(4096, 0)},
      {"sparse 20000", Sparse(20000)},
      {"zeros then text",
       [] {
         Bytes b(3000, 0);
         Bytes t = Text(3000);
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
  };
}

TEST(CompressionTest, RoundTripEveryTypeOverInputs) {
  const uint8_t types[] = {KCOMP_TYPE_ZLIB,   KCOMP_TYPE_BZIP2,       KCOMP_TYPE_LZMA,
                           KCOMP_TYPE_SPARSE, KCOMP_TYPE_SPARSE_ZLIB, KCOMP_TYPE_SPARSE_BZIP2};
  for (const auto& input : Inputs()) {
    for (uint8_t type : types) {
      for (uint8_t parameter : {0, 1, 2}) {
        Result r = Pack(input.data, {{type, parameter}});
        ASSERT_TRUE(r.ok) << input.name << " type " << int(type);
        EXPECT_LE(r.data.size(), input.data.size());
        // A shorter result starts with its type byte. One of full length is the plain source
        // without a type byte, and Decompress tells the two apart by length alone.
        if (r.data.size() < input.data.size()) {
          EXPECT_EQ(r.data[0], type) << input.name;
          // The flag is 0 only when zlib, bzip2 or LZMA worked on its own. A sparse pass in front
          // of zlib or bzip2 gives 1, and so does stored data.
          bool strongMethod = type == KCOMP_TYPE_ZLIB || type == KCOMP_TYPE_BZIP2 || type == KCOMP_TYPE_LZMA;
          EXPECT_EQ(r.flag, strongMethod ? 0 : 1);
        } else {
          EXPECT_EQ(r.data, input.data) << "stored " << input.name;
          EXPECT_EQ(r.flag, 1);
        }
        Bytes back;
        ASSERT_TRUE(Unpack(r.data, static_cast<uint32_t>(input.data.size()), &back))
            << input.name << " type " << int(type);
        EXPECT_EQ(back, input.data) << input.name << " type " << int(type);
      }
    }
  }
}

TEST(CompressionTest, CompressibleInputsShrinkWithEachStrongMethod) {
  Bytes text = Text(65536);
  for (uint8_t type : {KCOMP_TYPE_ZLIB, KCOMP_TYPE_BZIP2, KCOMP_TYPE_LZMA}) {
    Result r = Pack(text, {{type, 0}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data[0], type);
    EXPECT_LT(r.data.size(), text.size() / 4);
  }
}

TEST(CompressionTest, HundredZerosSparse) {
  Result r = Pack(Bytes(100, 0), {{KCOMP_TYPE_SPARSE, 0}});
  ASSERT_TRUE(r.ok);
  // After the type byte come the original length, 0x64 = 100 with the high byte first, and one
  // zero run. A run token holds its length minus 3, so 0x61 = 97 stands for 100 zeros.
  EXPECT_EQ(r.data, (Bytes{0x20, 0x00, 0x00, 0x00, 0x64, 0x61}));
  EXPECT_EQ(r.flag, 1);
  Bytes back;
  ASSERT_TRUE(Unpack(r.data, 100, &back));
  EXPECT_EQ(back, Bytes(100, 0));
}

struct SparseCase {
  const char* name;
  Bytes input;
  Bytes coded;
};

// After the 4-byte length, a token with the top bit set announces its low seven bits plus 1
// literals, so 0x84 is followed by 5. A token without it stands for its value plus 3 zeros, 130 at
// most: 264 = 130 + 130 + 4. The last token may claim more than is left, and the declared length
// cuts it off. So 0x7F can stand for one final zero and 0xFF for one final literal.
TEST(CompressionTest, SparseCodingTable) {
  Bytes literal129(129, 0x11);
  Bytes coded129 = {0, 0, 0, 129, 0x80, 0x11, 0xFF};
  coded129.insert(coded129.end(), 128, 0x11);
  Bytes zeros131(131, 0);
  Bytes zeros264(264, 0);
  const SparseCase cases[] = {
      {"literals then one zero", {1, 2, 3, 4, 5, 0}, {0, 0, 0, 6, 0x84, 1, 2, 3, 4, 5, 0x7F}},
      {"literal span of 129", literal129, coded129},
      {"131 zeros", zeros131, {0, 0, 0, 131, 0x00, 0x7D}},
      {"264 zeros", zeros264, {0, 0, 1, 8, 0x7F, 0x7F, 0x01}},
      {"short zero runs stay literal",
       {9, 0, 9, 0, 0, 9, 0, 0, 0, 9},
       {0, 0, 0, 10, 0x85, 9, 0, 9, 0, 0, 9, 0x00, 0xFF, 9}},
  };
  for (const auto& c : cases) {
    Bytes out(c.input.size() + 64);
    uint32_t length = static_cast<uint32_t>(out.size());
    ASSERT_TRUE(
        System_KComp::SparseCompress(out.data(), &length, c.input.data(), static_cast<uint32_t>(c.input.size()), 0))
        << c.name;
    out.resize(length);
    EXPECT_EQ(out, c.coded) << c.name;
    // The buffer has exactly the original size, so an overlong last token has to be cut off to
    // fit.
    Bytes back(c.input.size());
    uint32_t backLength = static_cast<uint32_t>(back.size());
    ASSERT_TRUE(System_KComp::SparseDecompress(back.data(), &backLength, out.data(), length)) << c.name;
    EXPECT_EQ(back, c.input) << c.name;
  }
}

TEST(CompressionTest, SparseRefusesSmallCapacityAndOversizeDeclarations) {
  uint8_t out[16];
  uint32_t length = 4;
  const uint8_t in[6] = {1, 2, 3, 4, 5, 6};
  // Four bytes hold the length header and nothing else. The refusal must leave the caller's length
  // as it was.
  EXPECT_FALSE(System_KComp::SparseCompress(out, &length, in, 6, 0));
  EXPECT_EQ(length, 4u);
  length = 10;  // 4 + 1 + 6 = 11 would reach the capacity
  EXPECT_FALSE(System_KComp::SparseCompress(out, &length, in, 6, 0));
  // The header declares 0xFFFFFFFF bytes, far more than the 16 available, and must be refused
  // before decoding.
  const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  length = sizeof out;
  EXPECT_FALSE(System_KComp::SparseDecompress(out, &length, huge, sizeof huge));
  // A header without a single token is refused as well, even though it declares just one byte.
  const uint8_t shortInput[] = {0, 0, 0, 1};
  EXPECT_FALSE(System_KComp::SparseDecompress(out, &length, shortInput, sizeof shortInput));
  // A literal run that claims more bytes than the input holds copies what is there.
  const uint8_t truncated[] = {0, 0, 0, 8, 0xFF, 'a', 'b'};
  length = sizeof out;
  ASSERT_TRUE(System_KComp::SparseDecompress(out, &length, truncated, sizeof truncated));
  EXPECT_EQ(length, 8u);
  // 0xFF announces 128 literals but two are present. The rest of the 8 declared bytes must come
  // back as zeros.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), std::string("ab\0\0\0\0\0\0", 8));
}

TEST(CompressionTest, SmallestWins) {
  Bytes zeros(100, 0);
  Result zlibOnly = Pack(zeros, {{KCOMP_TYPE_ZLIB, 0}});
  Result sparseOnly = Pack(zeros, {{KCOMP_TYPE_SPARSE, 0}});
  ASSERT_LT(sparseOnly.data.size(), zlibOnly.data.size());
  // Both orders are tried, so it has to be the size that decides and not the position in the list.
  for (auto steps : {std::vector<Step>{{KCOMP_TYPE_ZLIB, 0}, {KCOMP_TYPE_SPARSE, 0}},
                     std::vector<Step>{{KCOMP_TYPE_SPARSE, 0}, {KCOMP_TYPE_ZLIB, 0}}}) {
    Result both = Pack(zeros, steps);
    ASSERT_TRUE(both.ok);
    EXPECT_EQ(both.data, sparseOnly.data);
    EXPECT_EQ(both.flag, 1);
  }
  Bytes text = Text(30000);
  Result best = Pack(text, {{KCOMP_TYPE_SPARSE, 0}, {KCOMP_TYPE_ZLIB, 2}, {KCOMP_TYPE_BZIP2, 0}, {KCOMP_TYPE_LZMA, 0}});
  // The sparse step is left out of this minimum. The text has no zero bytes, so sparse coding only
  // adds its header and tokens to it.
  size_t smallest = SIZE_MAX;
  for (uint8_t t : {KCOMP_TYPE_ZLIB, KCOMP_TYPE_BZIP2, KCOMP_TYPE_LZMA}) {
    // zlib gets the same parameter 2 as in the combined call, otherwise the two sizes would not be
    // comparable.
    Result one = Pack(text, {{t, uint8_t(t == KCOMP_TYPE_ZLIB ? 2 : 0)}});
    smallest = std::min(smallest, one.data.size());
  }
  EXPECT_EQ(best.data.size(), smallest);
  EXPECT_EQ(best.flag, 0);
}

// Finds an input on which zlib (default level) and bzip2 give results of the
// same length, by compressing candidates directly with the libraries.
Bytes FindTie() {
  for (uint32_t seed = 1; seed < 20000; ++seed) {
    // The lengths run from 60 to 459 bytes.
    size_t n = 60 + seed % 400;
    Bytes b(n);
    uint32_t x = seed;
    for (auto& c : b) {
      x = x * 1664525u + 1013904223u;
      // The alphabet has 2 to 7 letters depending on the seed, which varies how well the input
      // compresses. The top byte of the state is used because the low bits of such a generator
      // repeat after short periods.
      c = static_cast<uint8_t>('a' + (x >> 24) % (2 + seed % 6));
    }
    // The spare 1000 bytes leave room for the fixed overhead of bzip2, which can exceed the size
    // of inputs this small.
    Bytes out(n + 1000);
    uLongf zlen = static_cast<uLongf>(out.size());
    z_stream z{};
    int bits = 8;
    while (bits < 15 && n > (1u << bits)) ++bits;
    // The window is the smallest power of two that covers the input, from 8 to 15 bits: 300 bytes
    // take 9 bits, since 256 < 300 <= 512.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
    z.next_in = b.data();
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    zlen = z.total_out;
    deflateEnd(&z);
    unsigned int blen = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &blen, reinterpret_cast<char*>(b.data()),
                             static_cast<unsigned int>(n), 9, 0, 0);
    // The type byte adds one to the final length, so an equal result is useful only if it still
    // stays below the source size. Otherwise the stored form would win instead.
    if (zlen == blen && zlen + 1 < n) return b;
  }
  return {};
}

TEST(CompressionTest, LaterStepWinsTies) {
  Bytes tie = FindTie();
  ASSERT_FALSE(tie.empty()) << "no input with equal zlib and bzip2 lengths found";
  // The same two steps run in both orders on an input where they tie, and each time the type byte
  // must be that of the second step.
  Result zb = Pack(tie, {{KCOMP_TYPE_ZLIB, 0}, {KCOMP_TYPE_BZIP2, 0}});
  ASSERT_TRUE(zb.ok);
  EXPECT_EQ(zb.data[0], KCOMP_TYPE_BZIP2);
  Result bz = Pack(tie, {{KCOMP_TYPE_BZIP2, 0}, {KCOMP_TYPE_ZLIB, 0}});
  ASSERT_TRUE(bz.ok);
  EXPECT_EQ(bz.data[0], KCOMP_TYPE_ZLIB);
  EXPECT_EQ(zb.data.size(), bz.data.size());
}

TEST(CompressionTest, IncompressibleDataIsStored) {
  Bytes random = Random(5000, 77);
  // No step gets below 5000 bytes, which counts as success: the source comes back unchanged, with
  // no type byte and the flag at 1.
  Result r =
      Pack(random, {{KCOMP_TYPE_ZLIB, 0}, {KCOMP_TYPE_BZIP2, 0}, {KCOMP_TYPE_LZMA, 0}, {KCOMP_TYPE_SPARSE_ZLIB, 0}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, random);
  EXPECT_EQ(r.flag, 1);
}

// An empty step list and an empty source both succeed by storing, rather than being treated as
// errors.
TEST(CompressionTest, NoStepsOrEmptySourceStores) {
  Bytes text = Text(100);
  Result r = Pack(text, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, text);
  EXPECT_EQ(r.flag, 1);
  Result e = Pack(Bytes{}, {{KCOMP_TYPE_ZLIB, 0}});
  ASSERT_TRUE(e.ok);
  EXPECT_TRUE(e.data.empty());
  EXPECT_EQ(e.flag, 1);
}

TEST(CompressionTest, DclBlocksDecodeThroughTheirTypeByte) {
  Bytes block = {KCOMP_TYPE_PKWARE, 0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
  Bytes out;
  ASSERT_TRUE(Unpack(block, 13, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "AIAIAIAIAIAIA");
  // The stream yields 13 characters, so a capacity of 12 must make it fail instead of returning a
  // shortened text.
  EXPECT_FALSE(Unpack(block, 12, &out)) << "decoded form larger than the expected length";
  // Cutting the last two bytes removes the end of the stream, which must be reported even if some
  // output was already produced.
  Bytes truncated(block.begin(), block.end() - 2);
  EXPECT_FALSE(Unpack(truncated, 13, &out));
}

// This type is accepted as a step but its output is never chosen. Alone it leads to the stored
// form, and beside zlib it leaves the choice to zlib.
TEST(CompressionTest, DclStepNeverWins) {
  Bytes text = Text(4096);
  Result r = Pack(text, {{KCOMP_TYPE_PKWARE, 0}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, text);
  Result both = Pack(text, {{KCOMP_TYPE_PKWARE, 3}, {KCOMP_TYPE_ZLIB, 0}});
  EXPECT_EQ(both.data[0], KCOMP_TYPE_ZLIB);
}

TEST(CompressionTest, UnknownTypesFailBothWays) {
  Bytes text = Text(4096);
  for (uint8_t type : {0x04, 0x21, 0x40}) {
    Kobrinth::Vexpak::Core::ClearErrorReports();
    // The unknown type comes second, so the zlib result already found must not hide the error.
    Result r = Pack(text, {{KCOMP_TYPE_ZLIB, 0}, {type, 0}});
    EXPECT_FALSE(r.ok) << int(type);
    auto reports = Kobrinth::Vexpak::Core::GetErrorReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].code, type);
    EXPECT_EQ(reports[0].severity, 4);
    EXPECT_EQ(reports[0].text, "System_KComp::Compress - Unrecognized Compression Type");

    Bytes block = {type, 1, 2, 3};
    Bytes out;
    EXPECT_FALSE(Unpack(block, 100, &out));
    // The reports were not cleared after the compression error, so the newest one must stand at
    // the front of the list.
    reports = Kobrinth::Vexpak::Core::GetErrorReports();
    EXPECT_EQ(reports[0].code, type);
    EXPECT_EQ(reports[0].text, "System_KComp::Decompress - Unrecognized Compression Type");
  }
}

TEST(CompressionTest, SizeErrors) {
  Kobrinth::Vexpak::Core::ClearErrorReports();
  Bytes out;
  EXPECT_FALSE(Unpack(Bytes{}, 10, &out));
  auto reports = Kobrinth::Vexpak::Core::GetErrorReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].code, int(KFILE_ERROR_INVALID_PARAMETER));
  // The message gives the expected length first and the source length second. Only its beginning
  // is compared, because more text follows.
  EXPECT_EQ(reports[0].text.rfind("Decompress - size error 10 0 ", 0), 0u) << reports[0].text;

  // A source longer than the expected output can't come from Compress, whose result is at most as
  // long as its source.
  EXPECT_FALSE(Unpack(Text(11), 10, &out));
  reports = Kobrinth::Vexpak::Core::GetErrorReports();
  EXPECT_EQ(reports[0].text.rfind("Decompress - size error 10 11 ", 0), 0u) << reports[0].text;
}

// The capacity must hold the whole source, whether or not the compressed form would have fitted.
// The call is refused before the buffer is touched.
TEST(CompressionTest, DestinationSmallerThanTheSourceIsRefused) {
  Bytes text = Text(100);
  Bytes out(50, 0xEE);
  uint32_t length = 50;
  uint8_t flag = 0;
  Step step{KCOMP_TYPE_ZLIB, 0};
  EXPECT_FALSE(System_KComp::Compress(out.data(), &length, &flag, text.data(), 100, 1, &step));
  EXPECT_EQ(out, Bytes(50, 0xEE)) << "nothing written";
}

// Three bytes with an expected length of 3 are a stored block, so the first byte is data even
// though it equals the zlib type. Looking at the type before the length would break such blocks.
TEST(CompressionTest, SourceOfExpectedLengthIsStoredWhateverItsFirstByte) {
  Bytes block = {KCOMP_TYPE_ZLIB, 0xAA, 0xBB};
  Bytes out;
  ASSERT_TRUE(Unpack(block, 3, &out));
  EXPECT_EQ(out, block);
}

TEST(CompressionTest, CorruptCompressedBlocksFailCleanly) {
  Bytes text = Text(4096);
  // The added 4096 zeros give the sparse types long runs to work on, so each method shrinks the
  // block and its type byte is present.
  text.resize(8192, 0);
  for (uint8_t type :
       {KCOMP_TYPE_ZLIB, KCOMP_TYPE_BZIP2, KCOMP_TYPE_LZMA, KCOMP_TYPE_SPARSE_ZLIB, KCOMP_TYPE_SPARSE_BZIP2}) {
    Result r = Pack(text, {{type, 0}});
    ASSERT_EQ(r.data[0], type);
    Bytes out;
    // Truncated.
    Bytes cut(r.data.begin(), r.data.begin() + static_cast<long>(r.data.size() / 2));
    // Half a block must be reported as an error and not returned as a shorter result.
    EXPECT_FALSE(Unpack(cut, 8192, &out)) << int(type);
    // Expected length too small for the data (LZMA stops at the capacity:
    // the expected length bounds its decoding).
    if (type != KCOMP_TYPE_LZMA) {
      EXPECT_FALSE(Unpack(r.data, 4000, &out)) << int(type);
    }
    // Flipped bytes: must not crash; most fail.
    for (size_t i = 1; i < r.data.size(); i += 7) {
      Bytes bad = r.data;
      bad[i] ^= 0x5A;
      (void)Unpack(bad, 8192, &out);
    }
  }
}

// The frame is the type byte, a filter byte, one properties byte, a 4-byte dictionary size and an
// 8-byte length, both with the low byte first. That makes 15 bytes before the LZMA data. The cases
// below change one field at a time.
TEST(CompressionTest, LzmaFrameRules) {
  Bytes text = Text(10000);
  Result r = Pack(text, {{KCOMP_TYPE_LZMA, 0}});
  ASSERT_EQ(r.data[0], KCOMP_TYPE_LZMA);
  EXPECT_EQ(r.data[1], 0) << "filter byte";
  // Dictionary: 2 to the bit length of 10000 (14 bits) = 16384.
  uint32_t dict = r.data[3] | (r.data[4] << 8) | (r.data[5] << 16) | (uint32_t(r.data[6]) << 24);
  EXPECT_EQ(dict, 16384u);
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= uint64_t(r.data[7 + i]) << (8 * i);
  EXPECT_EQ(size, 10000u);

  Bytes out;
  Bytes filterOne = r.data;
  // A filter value other than 0 is not supported and must fail.
  filterOne[1] = 1;
  EXPECT_FALSE(Unpack(filterOne, 10000, &out));

  Bytes wrongSize = r.data;
  // The length stored in the frame is not relied on: even with all bits set, the expected length
  // given by the caller bounds the decoding.
  for (int i = 0; i < 8; ++i) wrongSize[7 + i] = 0xFF;
  ASSERT_TRUE(Unpack(wrongSize, 10000, &out));
  EXPECT_EQ(out, text);

  Bytes badProperties = r.data;
  badProperties[2] = 0xFF;  // lc/lp/pb out of range
  EXPECT_FALSE(Unpack(badProperties, 10000, &out));

  Bytes hugeDictionary = r.data;
  hugeDictionary[3] = hugeDictionary[4] = hugeDictionary[5] = hugeDictionary[6] = 0xFF;
  ASSERT_TRUE(Unpack(hugeDictionary, 10000, &out));  // the dictionary is bounded by the output
  EXPECT_EQ(out, text);

  // Ten bytes end inside the 15-byte header, so the length has to be checked before the fields are
  // read.
  Bytes shortFrame(r.data.begin(), r.data.begin() + 10);
  EXPECT_FALSE(Unpack(shortFrame, 10000, &out));
}

TEST(CompressionTest, LzmaFrameWithAnEndMarkerDecodes) {
  // Another encoder's frame: LZMA1 with the end-of-payload marker.
  Bytes text = Text(3000);
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  // A dictionary of 4096 bytes covers the whole 3000-byte text.
  options.dict_size = 4096;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes frame(15 + 4000);
  frame[0] = KCOMP_TYPE_LZMA;
  frame[1] = 0;
  // This writes the properties byte and the dictionary size, five bytes at offsets 2 to 6. The
  // length follows at 7.
  ASSERT_EQ(lzma_properties_encode(&filters[0], frame.data() + 2), LZMA_OK);
  for (int i = 0; i < 8; ++i) frame[7 + i] = static_cast<uint8_t>(uint64_t(text.size()) >> (8 * i));
  // The encoder appends at this position and moves it forward, so the data lands behind the header
  // and the final value is the length of the whole frame.
  size_t outPos = 15;
  ASSERT_EQ(lzma_raw_buffer_encode(filters, nullptr, text.data(), text.size(), frame.data(), &outPos, frame.size()),
            LZMA_OK);
  frame.resize(outPos);
  Bytes out;
  ASSERT_TRUE(Unpack(frame, 3000, &out));
  EXPECT_EQ(out, text);
}

TEST(CompressionTest, LzmaMemEncodeResults) {
  Bytes text = Text(2000);
  Bytes out(4000);
  uint64_t length = 99;
  auto alloc = [](size_t n) { return malloc(n); };
  auto release = [](void* p) { free(p); };
  auto copy = [](void* d, const void* s, size_t n) { return memmove(d, s, n); };
  // Capacities of 0 and 20 are both too small for the result and must give 1, while success is 0.
  EXPECT_EQ(LzmaMemEncode(text.data(), text.size(), out.data(), 0, &length, alloc, release, copy), 1);
  EXPECT_EQ(LzmaMemEncode(text.data(), text.size(), out.data(), 20, &length, alloc, release, copy), 1);
  ASSERT_EQ(LzmaMemEncode(text.data(), text.size(), out.data(), out.size(), &length, alloc, release, copy), 0);
  Bytes back(2000);
  uint64_t backLength = 0;
  // The encoded length from the call before is passed on, not the size of the buffer, whose
  // remaining bytes are not part of the data.
  ASSERT_TRUE(LzmaMemDecode(out.data(), length, back.data(), back.size(), &backLength, alloc, release));
  EXPECT_EQ(backLength, 2000u);
  EXPECT_EQ(back, text);
  // Empty input: dictionary 1 (written as liblzma's smallest, 4096).
  ASSERT_EQ(LzmaMemEncode(text.data(), 0, out.data(), out.size(), &length, alloc, release, copy), 0);
}

TEST(CompressionTest, InPlaceGivesTheSameBytesAsACopy) {
  Bytes text = Text(20000);
  std::vector<Step> steps = {{KCOMP_TYPE_ZLIB, 0}, {KCOMP_TYPE_SPARSE_BZIP2, 0}, {KCOMP_TYPE_LZMA, 0}};
  Result copy = Pack(text, steps);
  Bytes buffer = text;
  uint32_t length = static_cast<uint32_t>(buffer.size());
  uint8_t flag = 0;
  // Source and destination are the same buffer. Three steps need the original bytes in turn, so no
  // result may overwrite them before the last step has read them.
  ASSERT_TRUE(System_KComp::Compress(buffer.data(), &length, &flag, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                     3, steps.data()));
  buffer.resize(length);
  EXPECT_EQ(buffer, copy.data);
  EXPECT_EQ(flag, copy.flag);
  // And decompression in place.
  Bytes inplace(text.size());
  // The packed bytes sit at the start of a buffer of the full size, so the output grows over its
  // own input. Decompress must not lose input it hasn't read yet.
  memcpy(inplace.data(), buffer.data(), buffer.size());
  uint32_t expected = static_cast<uint32_t>(text.size());
  ASSERT_TRUE(System_KComp::Decompress(inplace.data(), &expected, inplace.data(), length));
  EXPECT_EQ(inplace, text);
}

TEST(CompressionTest, ScratchArenaServesSmallRequestsAndHeapsLargeOnes) {
  auto* arena = System_KComp::GetScratchArena();
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(arena, System_KComp::GetScratchArena());
  // The arena is shared between calls, so it is reset to start from a known state.
  System_KComp::ResetScratchArena(arena);
  void* a = System_KComp::ArenaAllocate(arena, 10, 3);
  void* b = System_KComp::ArenaAllocate(arena, 1, 1);
  EXPECT_TRUE(System_KComp::ArenaContains(arena, a));
  EXPECT_TRUE(System_KComp::ArenaContains(arena, b));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  // 400000 bytes don't fit in the arena, so the request is served from outside it.
  void* big = System_KComp::ArenaAllocate(arena, 1, 400000);
  EXPECT_FALSE(System_KComp::ArenaContains(arena, big));
  // The same release call has to take a block from the arena, one from outside it and null.
  System_KComp::ArenaRelease(arena, a);
  System_KComp::ArenaRelease(arena, big);
  System_KComp::ArenaRelease(arena, nullptr);
  // The product of count and size exceeds what size_t can hold. It must give null, because a
  // wrapped product would describe a block of the wrong size.
  EXPECT_EQ(System_KComp::ArenaAllocate(arena, SIZE_MAX / 2, 4), nullptr);
}

}  // namespace
