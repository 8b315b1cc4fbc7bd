// The Strings.bin reader: the bounds-checked parse of the file into the
// string tables, and the string lookups over the current locale's table.

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include "bootstrapper/Localization.h"
#include "bootstrapper/StringTablesInternal.h"
#include "bootstrapper/StringsLayout.h"
#include "core/String.h"

namespace Bootstrapper {

using LocalizationInternal::FixedText;

namespace {

using StringsLayout::kAliasCodeSize;
using StringsLayout::kAliasSize;
using StringsLayout::kHeaderSize;
using StringsLayout::kRecordSize;
// Key names are short identifiers; a longer one marks a damaged file.
constexpr size_t kMaxKeyLength = 1024;

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

size_t CaseInsensitiveHash::operator()(const std::string& text) const {
  size_t seed = 0;
  for (char c : text) {
    seed ^= std::hash<char>()(Upper(c)) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
  }
  return seed;
}

bool CaseInsensitiveEqual::operator()(const std::string& a, const std::string& b) const {
  return Kobrinth::String::EqualNoCase(std::string_view(a), std::string_view(b));
}

// ---------------------------------------------------------------------------
// StringTables

namespace {

// Bounds-checked reads over the bytes of Strings.bin.  With `indexTexts`
// the position of the next NUL is computed once for every byte, so that
// checking a text is constant work however the file is laid out.
class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& data, bool indexTexts = false) : data_(data.data()), size_(data.size()) {
    if (!indexTexts) return;
    nextNul_.resize(size_ + 1);
    uint32_t next = kNoNul;
    nextNul_[size_] = kNoNul;
    for (size_t i = size_; i-- > 0;) {
      if (data_[i] == 0) next = static_cast<uint32_t>(i);
      nextNul_[i] = next;
    }
  }

  bool U16(size_t at, uint32_t& out) const {
    if (at > size_ || size_ - at < 2) return false;
    out = static_cast<uint32_t>(data_[at]) | (static_cast<uint32_t>(data_[at + 1]) << 8);
    return true;
  }
  bool U32(size_t at, uint32_t& out) const {
    if (at > size_ || size_ - at < 4) return false;
    out = 0;
    for (int i = 3; i >= 0; --i) out = (out << 8) | data_[at + i];
    return true;
  }
  // Whether a NUL-terminated text starts at `at` and ends before the file does.
  bool HasText(size_t at) const {
    if (at >= size_) return false;
    if (!nextNul_.empty()) return nextNul_[at] != kNoNul;
    return std::memchr(data_ + at, '\0', size_ - at) != nullptr;
  }
  // That text, when it is at most `limit` bytes long.
  bool Text(size_t at, std::string& out, size_t limit = SIZE_MAX) const {
    if (!HasText(at)) return false;
    const char* text = reinterpret_cast<const char*>(data_ + at);
    size_t length = nextNul_.empty() ? std::strlen(text) : nextNul_[at] - at;
    if (length > limit) return false;
    out.assign(text, length);
    return true;
  }
  bool Fits(size_t at, size_t length) const { return at <= size_ && size_ - at >= length; }
  const uint8_t* At(size_t at) const { return data_ + at; }
  size_t Size() const { return size_; }

 private:
  static constexpr uint32_t kNoNul = 0xffffffffu;
  const uint8_t* data_;
  size_t size_;
  std::vector<uint32_t> nextNul_;
};

}  // namespace

StringTables::StringTables(std::shared_ptr<const std::vector<uint8_t>> data, PreferenceFunction preference)
    : data_(data ? std::move(data) : std::make_shared<const std::vector<uint8_t>>()),
      preference_(preference ? preference : &PreferredPlatformName),
      aliases_(11),
      fonts_(11),
      records_(11) {
  if (!data_->empty() && !Parse()) {
    // A file that fails a check is not used at all.
    keyIndex_.clear();
    aliases_.clear();
    fonts_.clear();
    records_.clear();
    platformNames_.clear();
    languageList_.clear();
    languageNames_.clear();
    platformNameCount_ = 0;
  }
  if (valid_) {
    const LocaleRecord* system = FindLocale(ChooseSystemLocale());
    systemLocale_ = system ? FixedText(system->code, sizeof(system->code)) : "";
  }
  {
    std::lock_guard<std::mutex> hold(currentMutex_);
    current_ = std::make_shared<const Current>();
  }
  SetLocale(systemLocale_);
}

StringTables::~StringTables() = default;

namespace {

// The readers of Parse, one per part of the file, in file order.  Each
// answers "" or why the file is refused.

// The header's counts and block offsets, and where its arrays lie.
struct Header {
  uint32_t platformBlock = 0;
  uint32_t displayBlock = 0;
  uint32_t fontBlock = 0;
  uint32_t keyCount = 0;
  uint32_t localeCount = 0;
  uint32_t aliasCount = 0;
  size_t recordsAt = 0;
  size_t aliasesAt = 0;
  size_t keysAt = 0;
};

std::string ReadHeader(const Bytes& bytes, Header& header) {
  namespace layout = StringsLayout;
  if (!bytes.U32(layout::kPlatformBlockAt, header.platformBlock) ||
      !bytes.U32(layout::kDisplayBlockAt, header.displayBlock) || !bytes.U32(layout::kFontBlockAt, header.fontBlock) ||
      !bytes.U32(layout::kKeyCountAt, header.keyCount) || !bytes.U16(layout::kLocaleCountAt, header.localeCount) ||
      !bytes.U16(layout::kAliasCountAt, header.aliasCount)) {
    return "the header is truncated";
  }
  if (header.localeCount == 0) return "no locale records";
  header.recordsAt = kHeaderSize;
  header.aliasesAt = header.recordsAt + kRecordSize * header.localeCount;
  header.keysAt = header.aliasesAt + kAliasSize * header.aliasCount;
  if (!bytes.Fits(header.recordsAt, kRecordSize * header.localeCount + kAliasSize * header.aliasCount) ||
      !bytes.Fits(header.keysAt, 2 * static_cast<size_t>(header.keyCount))) {
    return "the record, alias or key arrays run past the end";
  }
  return "";
}

std::string ReadKeyNames(const Bytes& bytes, const Header& header, std::map<std::string, uint32_t>& keyIndex) {
  if (2 * static_cast<uint64_t>(header.keyCount) > bytes.Size()) return "the key count exceeds the file";
  for (uint32_t i = 0; i < header.keyCount; ++i) {
    uint32_t offset = 0;
    std::string name;
    bytes.U16(header.keysAt + 2 * i, offset);
    if (!bytes.Text(offset, name, kMaxKeyLength)) {
      return "key name " + std::to_string(i) + " lies outside the file or is too long";
    }
    keyIndex[name] = i;
  }
  return "";
}

// The locale records with their string tables, in file order, and the
// number of platform names they claim together.  Records may share a table
// (checked once); distinct tables each hold their own offset array, so
// together they cannot need more room than the file has.
std::string ReadLocaleRecords(const Bytes& bytes, const Header& header, std::vector<const LocaleRecord*>& ordered,
                              uint32_t& platformTotal) {
  std::set<uint32_t> checkedTables;
  for (uint32_t i = 0; i < header.localeCount; ++i) {
    const auto* record = reinterpret_cast<const LocaleRecord*>(bytes.At(header.recordsAt + kRecordSize * i));
    if (std::memchr(record->code, '\0', sizeof(record->code)) == nullptr ||
        std::memchr(record->region, '\0', sizeof(record->region)) == nullptr) {
      return "locale record " + std::to_string(i) + " has an unterminated code or region";
    }
    uint32_t table = 0;
    bytes.U32(header.recordsAt + kRecordSize * i + StringsLayout::kRecordTableAt, table);
    if (!bytes.Fits(table, 2 * static_cast<size_t>(header.keyCount))) {
      return "the string table of locale " + std::to_string(i) + " lies outside the file";
    }
    if (checkedTables.insert(table).second) {
      if ((checkedTables.size() * 2 * static_cast<uint64_t>(header.keyCount)) > bytes.Size()) {
        return "the string tables overlap";
      }
      for (uint32_t k = 0; k < header.keyCount; ++k) {
        uint32_t offset = 0;
        bytes.U16(table + 2 * static_cast<size_t>(k), offset);
        if (!bytes.HasText(static_cast<size_t>(table) + offset)) {
          return "string " + std::to_string(k) + " of locale " + std::to_string(i) + " lies outside the file";
        }
      }
    }
    platformTotal += record->platformNameCount;
    ordered.push_back(record);
  }
  return "";
}

// The platform names: the records' runs must lie within the block's names.
std::string ReadPlatformNames(const Bytes& bytes, const Header& header, const std::vector<const LocaleRecord*>& ordered,
                              uint32_t platformTotal, std::vector<std::string>& platformNames) {
  size_t cursor = header.platformBlock;
  for (uint32_t i = 0; i < platformTotal; ++i) {
    std::string name;
    if (!bytes.Text(cursor, name)) return "the platform-name block runs past the end";
    platformNames.push_back(name);
    cursor += name.size() + 1;
  }
  for (const LocaleRecord* record : ordered) {
    if (static_cast<uint32_t>(record->firstPlatformName) + record->platformNameCount > platformTotal) {
      return "a locale's platform names lie outside the block";
    }
  }
  return "";
}

// One display name per locale record, in record order.
std::string ReadDisplayNames(const Bytes& bytes, const Header& header, std::vector<std::string>& displayNames) {
  size_t cursor = header.displayBlock;
  for (uint32_t i = 0; i < header.localeCount; ++i) {
    std::string name;
    if (!bytes.Text(cursor, name)) return "the display-name block runs past the end";
    displayNames.push_back(name);
    cursor += name.size() + 1;
  }
  return "";
}

// Fonts: code, families, empty text; an empty code ends the block.
std::string ReadFonts(const Bytes& bytes, const Header& header, CaseInsensitiveMap<std::vector<std::string>>& fonts) {
  size_t cursor = header.fontBlock;
  for (;;) {
    std::string code;
    if (!bytes.Text(cursor, code)) return "the font block runs past the end";
    cursor += code.size() + 1;
    if (code.empty()) break;
    std::vector<std::string> families;
    for (;;) {
      std::string family;
      if (!bytes.Text(cursor, family)) return "the font block runs past the end";
      cursor += family.size() + 1;
      if (family.empty()) break;
      families.push_back(family);
    }
    fonts[code] = std::move(families);
  }
  return "";
}

// The alias array: pairs of fixed-size codes (within the header's checked
// bounds, so it cannot fail).
void ReadAliases(const Bytes& bytes, const Header& header, CaseInsensitiveMap<std::string>& aliases) {
  for (uint32_t i = 0; i < header.aliasCount; ++i) {
    const char* alias = reinterpret_cast<const char*>(bytes.At(header.aliasesAt + kAliasSize * i));
    aliases[std::string(alias, kAliasCodeSize)] = std::string(alias + kAliasCodeSize, kAliasCodeSize);
  }
}

}  // namespace

bool StringTables::Parse() {
  if (data_->size() >= 0xffffffffu) {
    error_ = "the file is too large";
    return false;
  }
  Bytes bytes(*data_, true);
  auto failed = [this](std::string why) {
    if (why.empty()) return false;
    error_ = std::move(why);
    valid_ = false;
    return true;
  };
  Header header;
  if (failed(ReadHeader(bytes, header))) return false;
  if (failed(ReadKeyNames(bytes, header, keyIndex_))) return false;
  uint32_t platformTotal = 0;
  std::vector<const LocaleRecord*> ordered;
  if (failed(ReadLocaleRecords(bytes, header, ordered, platformTotal))) return false;
  if (failed(ReadPlatformNames(bytes, header, ordered, platformTotal, platformNames_))) return false;
  std::vector<std::string> displayNames;
  if (failed(ReadDisplayNames(bytes, header, displayNames))) return false;
  CaseInsensitiveMap<std::vector<std::string>> fonts(11);
  if (failed(ReadFonts(bytes, header, fonts))) return false;

  for (uint32_t i = 0; i < header.localeCount; ++i) {
    std::string code = FixedText(ordered[i]->code, sizeof(ordered[i]->code));
    records_[code] = ordered[i];
    languageList_.push_back(code);
    languageNames_[code] = displayNames[i];
  }
  ReadAliases(bytes, header, aliases_);
  fonts_ = std::move(fonts);
  platformNameCount_ = platformTotal;
  valid_ = true;
  return true;
}

std::shared_ptr<const StringTables::Current> StringTables::LoadCurrent() const {
  std::lock_guard<std::mutex> hold(currentMutex_);
  return current_;
}

void StringTables::SetLocale(const std::string& name) {
  auto next = std::make_shared<Current>();
  if (const LocaleRecord* record = FindLocale(name)) {
    next->record = record;
    next->code = FixedText(record->code, sizeof(record->code));
    uint32_t table = 0;
    Bytes(*data_).U32(reinterpret_cast<const uint8_t*>(record) - data_->data(), table);
    next->table = data_->data() + table;
  }
  std::shared_ptr<const Current> previous;
  std::lock_guard<std::mutex> hold(currentMutex_);
  previous.swap(current_);
  current_ = std::move(next);
}

std::string StringTables::GetString(const std::string& key) const {
  auto current = LoadCurrent();
  auto it = keyIndex_.find(key);
  if (!current->table || it == keyIndex_.end()) return "{" + key + "}";
  const uint8_t* entry = current->table + 2 * static_cast<size_t>(it->second);
  uint32_t offset = static_cast<uint32_t>(entry[0]) | (static_cast<uint32_t>(entry[1]) << 8);
  // Checked when the file was read: the text ends inside it.
  return std::string(reinterpret_cast<const char*>(current->table + offset));
}

}  // namespace Bootstrapper
