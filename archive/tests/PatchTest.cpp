// Patches: both containers parsed from their bytes, chunk stepping, the
// BSDIFF40 edge table, the run-length packing and the transform tags, and
// the bounds checks that keep hostile patches from reading or writing
// outside their buffers.
#include "archive/Patch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/CoreServices.h"
#include "core/MD5ToHexString.h"
#include "archive/tests/PatchBuilder.h"

namespace {

using namespace kobtest::patch;
namespace P = Kobrinth::Patch;

// zlib's CRC-32 of a buffer, started from the value zlib returns for a null buffer. The legacy
// cases put the CRC of the source into the header with it and later build the expected mismatch
// text from it.
uint32_t Crc(const Bytes& b) { return uint32_t(crc32(crc32(0L, Z_NULL, 0), b.data(), uInt(b.size()))); }

// Parses a memory patch and returns "" on success, otherwise the parser's text. name is written
// only on success, so a caller that starts with an empty name can tell a parsed patch from a
// failure that left no text.
std::string ParseError(const Bytes& bytes, std::string* name = nullptr) {
  std::string error;
  P::Patch* patch = P::ParsePatch(P::PatchBuffer::FromMemory(bytes.data(), uint32_t(bytes.size())), &error);
  if (patch && name) *name = patch->GetName();
  delete patch;
  return patch ? "" : error;
}

// Looks for text as a substring of every collected report. Reports pile up between calls, so a
// caller has to clear them first or an older report can satisfy the search.
bool HasReport(const std::string& text) {
  for (const auto& r : Kobrinth::Vexpak::Core::GetErrorReports())
    if (r.text.find(text) != std::string::npos) return true;
  return false;
}

// A stream that hands out its bytes in reads and counts them.
class CountingStream : public P::IStream {
 public:
  explicit CountingStream(Bytes b) : bytes_(std::move(b)) {}
  uint32_t GetSize() override { return uint32_t(bytes_.size()); }
  bool Read(uint32_t offset, void* destination, uint32_t count) override {
    ++reads;
    // The sum is taken in 64 bits, because offset + count could wrap in 32 bits and pass the check
    // with an offset far outside the buffer.
    if (uint64_t(offset) + count > bytes_.size()) return false;
    std::memcpy(destination, bytes_.data() + offset, count);
    return true;
  }
  int reads = 0;

 private:
  Bytes bytes_;
};

// 43 bytes against 50: "fox" becomes "cat" within the common length and ", twice" is appended.
// Diff therefore makes one control entry (43, 7, 0), and the payload is 32 + 12 + 43 + 7 = 94
// bytes.
const Bytes kSource = Str("the quick brown fox jumps over the lazy dog");
const Bytes kTarget = Str("the quick brown cat jumps over the lazy dog, twice");

// Inserts a chunk at byte offset at. The size word is written as given and is independent of fill,
// so a test can make it disagree with the bytes present. An honest size counts the 8 bytes of tag
// and size too: 12 filler bytes need size 20.
Bytes WithChunk(Bytes patch, size_t at, const char* tag, uint32_t size, size_t fill) {
  Bytes chunk;
  PutTag(chunk, tag);
  Put32(chunk, size);
  chunk.resize(chunk.size() + fill, 0xEE);
  patch.insert(patch.begin() + long(at), chunk.begin(), chunk.end());
  return patch;
}

TEST(PatchParse, TextsOfBothContainers) {
  const Bytes chunked = ChunkedPatch("BSDP", Diff(kSource, kTarget), kSource, kTarget);
  Bytes ptchSizeZero = chunked;
  ptchSizeZero[4] = 0;  // the PTCH size word is never used to step
  Bytes ptchSizeWrong = chunked;
  ptchSizeWrong[4] = 0x99;
  // The first 16 bytes are the whole PTCH chunk, so the search for MD5_ starts at the very end of
  // the data.
  const Bytes noMd5(chunked.begin(), chunked.begin() + 16);
  // 16 bytes of PTCH plus 40 of MD5_ make 56, the offset at which XFRM would start.
  Bytes noXfrm(chunked.begin(), chunked.begin() + 56);
  const Bytes zeroChunk = WithChunk(chunked, 56, "JUNK", 0, 0);  // ends the search before XFRM
  const Bytes skipped = WithChunk(chunked, 56, "JUNK", 20, 12);  // stepped over by its size
  Bytes xfrmTooLong = chunked;
  // Offset 60 is the low byte of the XFRM size, which is really 12 + 94 = 106. With 255 the chunk
  // would end at 56 + 255 = 311, while the patch has only 162 bytes.
  xfrmTooLong[60] = 0xFF;  // XFRM size word beyond the patch
  // CRC, sizes and payload are all zero or empty, and the case still parses: a legacy header is
  // judged here by its size, version and type alone.
  Bytes legacy = LegacyPatch(2, 0, 0, 0, {});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // "" parses
    const char* kind;
  } cases[] = {
      {"chunked", chunked, "", "v2patch"},
      {"PTCH size 0", ptchSizeZero, "", "v2patch"},
      {"PTCH size wrong", ptchSizeWrong, "", "v2patch"},
      {"other chunk stepped", skipped, "", "v2patch"},
      {"no MD5_", noMd5, "New style patch - couldn't find MD5 chunk", ""},
      {"no XFRM", noXfrm, "New style patch - couldn't find transform chunk", ""},
      {"size-0 chunk", zeroChunk, "New style patch - couldn't find transform chunk", ""},
      {"XFRM too long", xfrmTooLong, "New style patch - transform chunk size out of range", ""},
      {"legacy", legacy, "", "legacy"},
      {"short", Bytes(23, 0), "Failed to read old-style header - too short?", ""},
      {"header size", LegacyPatch(2, 0, 0, 0, {}, 25), "Old style patch - header size mismatch", ""},
      {"version 3", LegacyPatch(2, 0, 0, 0, {}, 24, 3), "Old style patch - version mismatch", ""},
      {"type 8", LegacyPatch(8, 0, 0, 0, {}), "Old style patch - Invalid flag for transform type", ""},
  };
  for (const Case& c : cases) {
    std::string kind;
    EXPECT_EQ(ParseError(c.bytes, &kind), c.error) << c.name;
    // Failing cases have an empty kind, since ParseError leaves the name untouched for them.
    if (*c.kind) {
      EXPECT_EQ(kind, c.kind) << c.name;
    }
  }
  std::string error;
  // A null buffer must give a null patch and an error text, not a dereference.
  EXPECT_EQ(P::ParsePatch(nullptr, &error), nullptr);
  EXPECT_EQ(error, "Unknown patch type!");
}

TEST(PatchParse, ChunkedFieldsAndVerify) {
  const Bytes payload = Diff(kSource, kTarget);
  // The NOTE chunk sits between PTCH and MD5_, so every later offset moves by 12 and the fields
  // below can only be right if the parser steps by chunk size instead of using fixed positions.
  Bytes bytes = WithChunk(ChunkedPatch("BSDP", payload, kSource, kTarget), 16, "NOTE", 12, 4);
  P::Patch* patch = P::ParsePatch(P::PatchBuffer::FromMemory(bytes.data(), uint32_t(bytes.size())), nullptr);
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(patch->GetSourceSize(), kSource.size());
  EXPECT_EQ(patch->GetTargetSize(), kTarget.size());
  EXPECT_EQ(patch->GetTransformType(), P::kTagBSDP);
  // The header size runs up to the first payload byte and includes the skipped chunk: 16 + 12 + 40
  // + 12 = 80.
  EXPECT_EQ(patch->GetHeaderSize(), 16u + 12 + 40 + 12);
  uint32_t length = 0;
  const uint8_t* data = patch->GetData(&length);
  ASSERT_EQ(length, payload.size());
  EXPECT_EQ(Bytes(data, data + length), payload);
  std::string message;
  EXPECT_TRUE(patch->Verify(kSource.data(), uint32_t(kSource.size()), &message));
  // The target is a wrong source here, so its MD5 differs from the first digest of the MD5_ chunk
  // and the message is filled.
  EXPECT_FALSE(patch->Verify(kTarget.data(), uint32_t(kTarget.size()), &message));
  const Bytes md5 = Md5(kSource);
  // 32 hex digits and the terminator.
  char hex[33];
  Kobrinth::MD5ToHexString(md5.data(), hex, sizeof hex);
  // rfind with position 0 can only match at the start, which makes this a prefix test. The actual
  // digest that follows is not compared, only shown on failure.
  EXPECT_EQ(message.rfind(std::string("(MD5 mismatch: expected 0x") + hex + ", actual 0x", 0), 0u) << message;
  Bytes out(kTarget.size());
  EXPECT_TRUE(patch->Apply(kSource.data(), uint32_t(kSource.size()), out.data(), uint32_t(out.size())));
  EXPECT_EQ(out, kTarget);
  delete patch;
}

// Shows that a stream-backed buffer fetches in stages: nothing on creation, the headers on
// parsing, the payload on Apply. The raw buffer pointer is kept beside the patch to watch its
// Loaded count, and is last used before the patch is deleted.
TEST(PatchParse, StreamLoadsOnlyWhatIsNeeded) {
  const Bytes bytes = ChunkedPatch("BSDP", Diff(kSource, kTarget), kSource, kTarget);
  CountingStream stream(bytes);
  P::PatchBuffer* buffer = P::PatchBuffer::FromStream(&stream);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Loaded(), 0u);
  P::Patch* patch = P::ParsePatch(buffer, nullptr);
  ASSERT_NE(patch, nullptr);
  // 68 of the 162 bytes: PTCH, MD5_, and the XFRM tag, size and transform tag.
  EXPECT_EQ(buffer->Loaded(), 16u + 40 + 12);  // headers only, payload not yet
  Bytes out(kTarget.size());
  EXPECT_TRUE(patch->Apply(kSource.data(), uint32_t(kSource.size()), out.data(), uint32_t(out.size())));
  EXPECT_EQ(out, kTarget);
  EXPECT_EQ(buffer->Loaded(), bytes.size());
  delete patch;
  uint8_t byte;
  // This buffer is never handed to ParsePatch, so the test deletes it itself.
  P::PatchBuffer* empty = P::PatchBuffer::FromStream(&P::SharedNullStream());
  EXPECT_FALSE(empty->ReadAt(0, &byte, 1));
  delete empty;
}

// Runs fixed-header patches through the one-call Apply. The type byte picks the transform: 1 COPY,
// 2 BSDP, 4 BSD0, 16 CPOG, 32 COUP. COPY and CPOG take the target from the payload, as the 43-byte
// source could not supply its 50 bytes. For BSD0 the length word carries 24 on top of the unpacked
// length, 94 + 24 = 118, and a word below 24 is refused. The failing rows each spoil one thing,
// such as a declared target of 51 bytes for a buffer of 50.
TEST(PatchLegacy, ApplyByType) {
  const Bytes bsdiff = Diff(kSource, kTarget);
  const uint32_t crc = Crc(kSource);
  const uint32_t ss = uint32_t(kSource.size()), ts = uint32_t(kTarget.size());
  struct Case {
    const char* name;
    Bytes patch;
    bool ok;
    Bytes expect;
  } cases[] = {
      {"BSDP", LegacyPatch(2, crc, ss, ts, bsdiff), true, kTarget},
      {"BSD0", LegacyPatch(4, crc, ss, ts, RlePack(bsdiff, 24)), true, kTarget},
      {"COPY", LegacyPatch(1, crc, ss, ts, kTarget), true, kTarget},
      {"CPOG", LegacyPatch(16, crc, ss, ts, kTarget), true, kTarget},
      {"COUP", LegacyPatch(32, crc, ss, ts, kTarget), false, {}},
      {"wrong CRC", LegacyPatch(2, crc ^ 1, ss, ts, bsdiff), false, {}},
      {"wrong source size", LegacyPatch(2, crc, ss + 1, ts, bsdiff), false, {}},
      {"target too big", LegacyPatch(2, crc, ss, ts + 1, bsdiff), false, {}},
      {"exactly 24 bytes", LegacyPatch(2, crc, ss, ts, {}), false, {}},
      {"BSD0 length word below 24", LegacyPatch(4, crc, ss, ts, Bytes{5, 0, 0, 0, 0x80, 1, 2, 3}), false, {}},
  };
  for (const Case& c : cases) {
    Bytes out(kTarget.size(), 0);
    // The free function takes the destination before the source, while the Apply method of a patch
    // takes the source first.
    EXPECT_EQ(P::Apply(c.patch.data(), uint32_t(c.patch.size()), out.data(), uint32_t(out.size()), kSource.data(),
                       uint32_t(kSource.size())),
              c.ok)
        << c.name;
    // The content is compared for successful cases only; what a failed Apply leaves in the buffer
    // is not fixed by this test.
    if (c.ok) {
      EXPECT_EQ(out, c.expect) << c.name;
    }
  }
  // Verify by CRC.
  const Bytes p = LegacyPatch(2, crc, ss, ts, bsdiff);
  P::Patch* patch = P::ParsePatch(P::PatchBuffer::FromMemory(p.data(), uint32_t(p.size())), nullptr);
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(patch->GetTransformType(), P::kTagBSDP);
  std::string message;
  EXPECT_TRUE(patch->Verify(kSource.data(), ss, &message));
  // The target differs from the source in length as well as in content, yet the message asked for
  // below is the CRC one.
  EXPECT_FALSE(patch->Verify(kTarget.data(), ts, &message));
  char expect[64];
  // %08x pads with zeros, so the text has a fixed width even for a CRC with leading zero digits.
  std::snprintf(expect, sizeof expect, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc, Crc(kTarget));
  EXPECT_EQ(message, expect);
  delete patch;
  // Ten bytes without a PTCH tag are also too few for the 24-byte header, so Apply has to refuse
  // them.
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t out[10];
  EXPECT_FALSE(P::Apply(ten, 10, out, 10, ten, 10));
}

// Each row is a patch against the source "ABCDEFGH". A target byte is a diff byte plus the source
// byte at the old position, so a diff of ones turns A into B. After an entry the old position has
// moved by add and then by seek: in "seek past end" it goes to 2 + 100 = 102, beyond the 8 source
// bytes, and the two diff bytes of 7 come out unchanged.
TEST(PatchBsdiff, EdgeTable) {
  const Bytes src = Str("ABCDEFGH");
  const Bytes diff8 = {1, 1, 1, 1, 1, 1, 1, 1};
  Bytes trailing = Bsdiff({{8, 0, 0}}, diff8, {}, 8);
  // One byte more than the control entries use up; the patch must be consumed exactly.
  trailing.push_back(0);
  Bytes notMagic = Bsdiff({{8, 0, 0}}, diff8, {}, 8);
  notMagic[7] = '1';
  Bytes negC = Bsdiff({}, {}, {}, 0);
  // Byte 8 is the low byte of the control length and byte 11 holds its sign bit. The words are
  // sign-magnitude, so 5 with the top bit set is -5, not a huge positive number.
  negC[8] = 5, negC[11] = 0x80;  // -5
  Bytes negD = Bsdiff({}, {}, {}, 0);
  // The diff length starts at byte 16, after the 8-byte magic and two words for the control
  // length.
  negD[16] = 5, negD[19] = 0x80;
  Bytes cdTooLong = Bsdiff({{8, 0, 0}}, diff8, {}, 8);
  // The whole patch is 32 + 12 + 8 = 52 bytes, so a diff block of 200 cannot fit.
  cdTooLong[16] = 200;  // D beyond the patch
  struct Case {
    const char* name;
    Bytes patch;
    uint32_t targetLength;
    bool ok;
    std::string expect;
  } cases[] = {
      {"one entry", Bsdiff({{8, 0, 0}}, diff8, {}, 8), 8, true, "BCDEFGHI"},
      {"trailing byte", trailing, 8, false, ""},
      {"N = 0", Bsdiff({}, {}, {}, 0), 0, true, ""},
      {"N = 0 with control", Bsdiff({{0, 0, 0}}, {}, {}, 0), 0, false, ""},
      {"N differs", Bsdiff({{8, 0, 0}}, diff8, {}, 8), 7, false, ""},
      {"not BSDIFF40", notMagic, 8, false, ""},
      {"short", Bytes(31, 0), 0, false, ""},
      {"C negative", negC, 0, false, ""},
      {"D negative", negD, 0, false, ""},
      {"C+D beyond patch", cdTooLong, 8, false, ""},
      // After the seek oldPos is -1: the first byte adds nothing, the next
      // ones add source[0..2].
      {"seek back 5", Bsdiff({{4, 0, -5}, {4, 0, 0}}, diff8, {}, 8), 8, true, "BCDE\1BCD"},
      // Source bytes beyond the source's end add nothing.
      {"seek past end", Bsdiff({{2, 0, 100}, {2, 0, 0}}, {0, 0, 7, 7}, {}, 4), 4, true, std::string("AB\7\7")},
      {"extra block", Bsdiff({{2, 3, 0}}, {0, 0}, Str("xyz"), 5), 5, true, "ABxyz"},
      {"add beyond N", Bsdiff({{9, 0, 0}}, Bytes(9, 0), {}, 8), 8, false, ""},
      {"extra beyond N", Bsdiff({{8, 1, 0}}, diff8, Str("x"), 8), 8, false, ""},
      {"diff block short", Bsdiff({{8, 0, 0}}, Bytes(4, 0), {}, 8), 8, false, ""},
      {"extra short", Bsdiff({{0, 8, 0}}, {}, Str("abc"), 8), 8, false, ""},
      {"control short", Bsdiff({{2, 0, 0}}, {0, 0}, {}, 8), 8, false, ""},
      {"negative add", Bsdiff({{-1, 0, 0}}, {}, {}, 8), 8, false, ""},
      {"negative extra", Bsdiff({{0, -1, 0}}, {}, {}, 8), 8, false, ""},
  };
  for (const Case& c : cases) {
    // The decoder is told targetLength only, so the extra byte must survive. It also keeps the
    // vector non-empty when N is 0.
    Bytes out(c.targetLength + 1, '@');  // one guard byte
    const bool ok = P::ApplyBsdiff(c.patch.data(), uint32_t(c.patch.size()), out.data(), c.targetLength, src.data(),
                                   uint32_t(src.size()));
    EXPECT_EQ(ok, c.ok) << c.name;
    // Checked for refused patches too, since a decoder may write before it finds the fault.
    EXPECT_EQ(out.back(), '@') << c.name << ": wrote past the target";
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end() - 1), c.expect) << c.name;
    }
  }
}

// A control byte with the top bit set is followed by (low 7 bits + 1) literal bytes; without it,
// the byte stands for (value + 1) zeros. So 0x82 copies three bytes and 0x01 gives two zeros. The
// leading word minus the offset is the unpacked length: 29 - 24 = 5. Input that ends early is
// padded with zeros, but a length of 0x7FFFFFFF from a single run byte is refused.
TEST(PatchRle, UnpackTable) {
  struct Case {
    const char* name;
    Bytes in;
    uint32_t offset;
    bool ok;
    std::string expect;
  } cases[] = {
      {"example", {5, 0, 0, 0, 0x82, 'a', 'b', 'c', 0x01}, 0, true, std::string("abc\0\0", 5)},
      {"offset 24", {29, 0, 0, 0, 0x82, 'a', 'b', 'c', 0x01}, 24, true, std::string("abc\0\0", 5)},
      {"input ends early: zero-filled", {8, 0, 0, 0, 0x85, 'a', 'b'}, 0, true, std::string("ab\0\0\0\0\0\0", 8)},
      {"runs beyond the length are cut", {2, 0, 0, 0, 0x83, 'a', 'b', 'c', 'd', 0x7F}, 0, true, "ab"},
      {"length word only", {0, 0, 0, 0}, 0, true, ""},
      {"shorter than the word", {5, 0, 0}, 0, false, ""},
      {"word below the offset", {5, 0, 0, 0, 0x80, 'a'}, 24, false, ""},
      {"length no run can make", {0xFF, 0xFF, 0xFF, 0x7F, 0x7F}, 0, false, ""},
  };
  for (const Case& c : cases) {
    // Goes in as the packed size and comes back as the unpacked size, so it needs a fresh value
    // for each call.
    uint32_t length = uint32_t(c.in.size());
    uint8_t* out = P::RleUnpack(c.in.data(), length, c.offset);
    EXPECT_EQ(out != nullptr, c.ok) << c.name;
    if (out) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.expect) << c.name;
    }
    // Reached with a null pointer in the failing rows, so FreeBuffer has to accept null.
    P::FreeBuffer(out);
  }
  // 508 bytes that force runs to be split at 128: "cd" and the 300 x's become literals of 128, 128
  // and 46, and the last 200 zeros become runs of 128 and 72.
  const Bytes data = Str(std::string("ab\0\0\0\0cd", 8) + std::string(300, 'x') + std::string(200, '\0'));
  const Bytes packed = RlePack(data, 0);
  uint32_t length = uint32_t(packed.size());
  uint8_t* out = P::RleUnpack(packed.data(), length, 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Bytes(out, out + length), data);
  P::FreeBuffer(out);
}

// Feeds bare XFRM chunks to ApplyTransform. COPY here has no payload and copies the source, so
// both lengths must agree. BSD0 uses offset 0 in its length word, not the 24 of the legacy
// container. Only the COPY length mismatch and the unknown tag leave a report; COUP and a broken
// BSDP fail without one.
TEST(PatchTransform, Tags) {
  Kobrinth::Vexpak::Core::ClearErrorReports();
  const Bytes same = Str("same length!");
  const Bytes bsdiff = Diff(kSource, kTarget);
  struct Case {
    const char* name;
    const char* tag;
    Bytes payload;
    // A reference, so the buffers named in the table must outlive it.
    const Bytes& source;
    uint32_t targetLength;
    bool ok;
    bool reported;
  } cases[] = {
      {"COPY", "COPY", {}, same, uint32_t(same.size()), true, false},
      {"COPY other length", "COPY", {}, same, 5, false, true},
      {"COUP", "COUP", {}, same, uint32_t(same.size()), false, false},
      {"BSDP", "BSDP", bsdiff, kSource, uint32_t(kTarget.size()), true, false},
      {"BSD0", "BSD0", RlePack(bsdiff, 0), kSource, uint32_t(kTarget.size()), true, false},
      {"BSDP broken", "BSDP", Bytes(40, 0), kSource, uint32_t(kTarget.size()), false, false},
      {"unknown", "ABCD", {}, same, uint32_t(same.size()), false, true},
  };
  for (const Case& c : cases) {
    // Without this a report from an earlier row would count for the current one.
    Kobrinth::Vexpak::Core::ClearErrorReports();
    Bytes chunk;
    PutTag(chunk, "XFRM");
    // The size covers the tag, the size word itself and the transform tag, hence 12 for an empty
    // payload.
    Put32(chunk, uint32_t(12 + c.payload.size()));
    PutTag(chunk, c.tag);
    chunk.insert(chunk.end(), c.payload.begin(), c.payload.end());
    Bytes out(c.targetLength);
    EXPECT_EQ(P::ApplyTransform(chunk.data(), uint32_t(chunk.size()), out.data(), c.targetLength, c.source.data(),
                                uint32_t(c.source.size())),
              c.ok)
        << c.name;
    EXPECT_EQ(HasReport("ApplyTransform - apply patch error"), c.reported) << c.name;
    if (c.ok && std::string(c.tag) == "COPY") {
      EXPECT_EQ(out, same);
    }
    if (c.ok && std::string(c.tag) != "COPY") {
      EXPECT_EQ(out, kTarget) << c.name;
    }
  }
  // The text carries the tag as a number and the three lengths.
  Kobrinth::Vexpak::Core::ClearErrorReports();
  Bytes chunk;
  // The first word is COPY instead of XFRM, and the call still gets as far as the report.
  PutTag(chunk, "COPY");
  Put32(chunk, 12);
  PutTag(chunk, "COPY");
  uint8_t out[5];
  EXPECT_FALSE(P::ApplyTransform(chunk.data(), 12, out, 5, same.data(), uint32_t(same.size())));
  EXPECT_TRUE(HasReport("ApplyTransform - apply patch error " + std::to_string(P::kTagCOPY) + " 0 5 12"));
  // A size word beyond the chunk at hand is refused before use.
  chunk[4] = 200;
  // The reports are not cleared after the previous call, so only the return value says something
  // here.
  EXPECT_FALSE(P::ApplyTransform(chunk.data(), 12, out, 5, same.data(), uint32_t(same.size())));
}

TEST(PatchChunks, HeaderReaders) {
  const Bytes bytes = ChunkedPatch("COPY", {}, kSource, kTarget);
  uint8_t sizes[8], md5s[32];
  ASSERT_TRUE(P::ReadPtchChunk(bytes.data(), uint32_t(bytes.size()), sizes));
  // Two little-endian words are returned as raw bytes. Comparing the low byte alone is enough
  // because 43 and 50 are below 256.
  EXPECT_EQ(sizes[0], kSource.size());
  EXPECT_EQ(sizes[4], kTarget.size());
  ASSERT_TRUE(P::ReadMd5Chunk(bytes.data(), uint32_t(bytes.size()), md5s));
  EXPECT_EQ(Bytes(md5s, md5s + 16), Md5(kSource));
  EXPECT_EQ(Bytes(md5s + 16, md5s + 32), Md5(kTarget));
  // The MD5_ chunk starts at 16 and needs 40 bytes, so 39 is one short; below, 15 is one short of
  // the PTCH chunk.
  EXPECT_FALSE(P::ReadMd5Chunk(bytes.data(), 16 + 39, md5s));  // MD5_ chunk cut
  EXPECT_FALSE(P::ReadPtchChunk(bytes.data(), 15, sizes));
}

}  // namespace
