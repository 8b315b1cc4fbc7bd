/*
 * Turns command line arguments into typed fields and renders them back into arguments. Each
 * declared option ties a name to one field of a values record through a raw pointer. Parse splits
 * an argument with one pattern, lets the option's formatter convert the value, and records a
 * success in the given map; ToArguments later renders those options from what their fields hold at
 * that moment. Since formatters point into their own object's record, constructors declare the
 * options and a copy declares its own. The process-wide instance holds declared defaults until
 * InitCommandLine has run.
 */
#include "bootstrapper/InstallerCommandLine.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <climits>
#include <cstdlib>

#include "core/Process.h"
#include "log/Log.h"

namespace Bootstrapper {

namespace {

// Group 1 is the name and group 2 the value, which is absent for "--elevated" and empty for
// "--elevated=". Digits are not allowed in a name.
constexpr const char* kArgumentPattern = "^--([a-z_-]+)(?:=(.*))?$";
constexpr const char* kBlankSet = " \f\n\r\t\v\"";

// Narrower than kBlankSet: just the characters that may separate the pieces of a joined argument.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Touches the ends alone; characters of the set inside the text stay. A text made up wholly of
// them becomes empty.
std::string StripSet(const std::string& text, const char* set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

}  // namespace

// ---------------------------------------------------------------- formatters

ArgumentFormatterBase::~ArgumentFormatterBase() = default;

// The set starts as the double quote alone, so blanks at the ends survive here unless
// NormalizeArgument removed them before.
std::string ArgumentFormatterBase::Trim(const std::string& valueText) const {
  return StripSet(valueText, trimSet.c_str());
}

bool ArgumentFormatter<std::string>::Parse(const std::string& valueText) {
  const std::string trimmed = Trim(valueText);
  // A control character in a value would travel into relaunch command lines,
  // log lines and requests; such a value is refused like an unparsable one.
  if (trimmed.empty() || HasControlCharacters(trimmed)) return false;
  Field() = trimmed;
  return true;
}

void ArgumentFormatter<std::string>::Format(std::string& out) const { out = "--" + name + "=" + Field(); }

// Accepts an optional sign and decimal digits, nothing else. The field is written after the last
// check, so a refused text leaves the earlier value in place.
bool ArgumentFormatter<int>::Parse(const std::string& valueText) {
  const std::string trimmed = Trim(valueText);
  size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-')) {
    negative = trimmed[i] == '-';
    ++i;
  }
  // Refuses an empty text and a lone sign.
  if (i >= trimmed.size()) return false;
  int64_t magnitude = 0;
  for (; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // Lets 2147483648 through because "-2147483648" needs that magnitude; the range check below
    // refuses it without the minus. Testing after each digit also keeps the 64-bit sum from
    // overflowing on long input.
    if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  const int64_t result = negative ? -magnitude : magnitude;
  if (result < INT32_MIN || result > INT32_MAX) return false;
  Field() = static_cast<int32_t>(result);
  return true;
}

void ArgumentFormatter<int>::Format(std::string& out) const { out = "--" + name + "=" + std::to_string(Field()); }

bool ArgumentFormatter<bool>::Parse(const std::string& valueText) {
  // A flag takes no value: "--elevated=false" is refused and does not clear the field.
  if (!Trim(valueText).empty()) return false;
  Field() = true;
  return true;
}

void ArgumentFormatter<bool>::Format(std::string& out) const {
  if (Field()) {
    out = "--" + name;
  } else {
    // The syntax cannot express a false flag, so the text is left empty and ToArguments drops it.
    out.clear();
  }
}

// -------------------------------------------------------------- command line

CommandLine::~CommandLine() = default;

// The map and the returned handle share one formatter; the handle keeps the field's type, which
// the map entry loses. The field must live as long as the formatter. Declaring a name again
// replaces its map entry.
StringOption CommandLine::Declare(const std::string& name, std::string* field) {
  auto option = std::make_shared<ArgumentFormatter<std::string>>(name, field);
  options[name] = option;
  return option;
}

IntOption CommandLine::Declare(const std::string& name, int32_t* field) {
  auto option = std::make_shared<ArgumentFormatter<int>>(name, field);
  options[name] = option;
  return option;
}

FlagOption CommandLine::Declare(const std::string& name, bool* field) {
  auto option = std::make_shared<ArgumentFormatter<bool>>(name, field);
  options[name] = option;
  return option;
}

std::string CommandLine::NormalizeArgument(const std::string& argument) {
  // Cuts at the first equals sign, so later ones belong to the value: "--patchurl=x?a=b" has the
  // value "x?a=b". Name and value are stripped separately, which removes quotes that enclose the
  // value alone.
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) return StripSet(argument, kBlankSet);
  return StripSet(argument.substr(0, equals), kBlankSet) + "=" + StripSet(argument.substr(equals + 1), kBlankSet);
}

std::vector<std::string> CommandLine::SplitProcessArguments(const std::vector<std::string>& argv) {
  std::vector<std::string> result;
  if (argv.size() < 2) return result;
  const std::string& second = argv[1];
  // Taken when the whole line arrived as one argument. "--elevated --mode=x --locale=deDE" is cut
  // at offsets 11 and 20 into three pieces.
  if (argv.size() == 2 && second.rfind("--elevated --", 0) == 0) {
    // An elevated relaunch hands all its arguments over as one text, one
    // blank between them.  A piece starts only at two dashes that follow a
    // blank outside double quotes: "--session=abc--agentdir=/x" stays one
    // value, never an extra option, and a quoted value keeps its blanks.
    size_t start = 0;
    while (start < second.size()) {
      size_t found = std::string::npos;
      bool quoted = false;
      // Begins one past the start, so the dashes that open this piece are not found again;
      // otherwise the outer loop would not advance. It also keeps the look back at i - 1 inside
      // the text.
      for (size_t i = start + 1; i + 1 < second.size(); ++i) {
        if (second[i] == '"') quoted = !quoted;
        if (!quoted && second[i] == '-' && second[i + 1] == '-' && IsBlank(second[i - 1])) {
          found = i;
          break;
        }
      }
      // Without a further start the piece runs to the end of the text, as it does after a quote
      // that is never closed.
      const size_t end = found == std::string::npos ? second.size() : found;
      const std::string piece = NormalizeArgument(second.substr(start, end - start));
      // Anything shorter than three characters cannot be two dashes and a name, so a bare "--" is
      // dropped.
      if (piece.size() >= 3) result.push_back(piece);
      start = end;
    }
    return result;
  }
  for (size_t i = 1; i < argv.size(); ++i) result.push_back(NormalizeArgument(argv[i]));
  return result;
}

std::vector<std::string> CommandLine::GetProcessArguments() {
  Kobrinth::Process::CommandLine processLine;
  Kobrinth::Process::GetCommandLine(processLine);
  std::vector<std::string> argv;
  // A null entry becomes an empty text, since a std::string must not be built from a null pointer.
  for (const char* argument : processLine.arguments) argv.emplace_back(argument != nullptr ? argument : "");
  return SplitProcessArguments(argv);
}

void CommandLine::ParseProcessArguments() { Parse(GetProcessArguments()); }

// Adds to what earlier calls recorded and clears nothing. When a name repeats, the last value that
// parses wins: "--mode=a" then "--mode=b" leaves b, while "--mode=a" then "--mode=" keeps a.
void CommandLine::Parse(const std::vector<std::string>& arguments) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kArgumentPattern), PCRE2_ZERO_TERMINATED,
                                      PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &errorCode, &errorOffset, nullptr);
  if (pattern == nullptr) {
    CRVN_LOG(crvn::log::MainSource(), crvn::log::kError) << "Failed to compile command line argument regex!";
    return;
  }
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
  for (const std::string& argument : arguments) {
    // An argument holding a control character is dropped whole: passed on,
    // a line feed in it would split into further arguments of the next run.
    if (HasControlCharacters(argument)) {
      CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning)
          << "Ignoring command line argument with control characters";
      continue;
    }
    // Without match data the result is -1, so the argument takes the same path as one that does
    // not match and is kept as unrecognized.
    const int rc = match == nullptr ? -1
                                    : pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(argument.data()),
                                                  argument.size(), 0, 0, match, nullptr);
    if (rc < 2) {
      unrecognized.push_back(argument);
      continue;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    const std::string name = argument.substr(ovector[2], ovector[3] - ovector[2]);
    // The pattern ignores case but this lookup does not, so "--Mode=x" matches and still ends
    // among the unrecognized arguments.
    auto known = options.find(name);
    if (known == options.end()) {
      unrecognized.push_back(argument);
      continue;
    }
    CRVN_LOG(crvn::log::MainSource(), crvn::log::kDebug) << "Found known command line argument: " << name;
    std::string valueText;
    // The result is 2 without a value and 3 with one. For "--mode=x" the offsets 2 to 6 hold the
    // name and 7 to 8 the value.
    if (rc >= 3 && ovector[4] != PCRE2_UNSET) valueText = argument.substr(ovector[4], ovector[5] - ovector[4]);
    // A known option whose value is refused enters neither list, so this argument is not rendered
    // later.
    if (known->second->Parse(valueText)) {
      given[name] = known->second;
    } else {
      CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning)
          << "Failed to parse command line argument \"" << name << "\" with value \"" << valueText << "\"";
    }
  }
  pcre2_match_data_free(match);
  pcre2_code_free(pattern);
}

void CommandLine::ToArguments(std::vector<std::string>& out) const {
  // Renders the current fields, not the text that was parsed, so a field changed since then shows
  // its new value.
  for (const auto& [name, formatter] : given) {
    std::string text;
    formatter->Format(text);
    if (!text.empty()) out.push_back(text);
  }
  out.insert(out.end(), unrecognized.begin(), unrecognized.end());
}

// The handle must come from this command line. One from another object would write into that
// object's record and be rendered from there.
void CommandLine::SetArgument(const StringOption& handle, const std::string& valueText) {
  if (!handle) return;
  handle->Field() = valueText;
  given[handle->name] = handle;
}

// A flag also needs its field set to true, or it renders as nothing.
void CommandLine::MarkGiven(const FormatterPtr& handle) {
  if (handle) given[handle->name] = handle;
}

FormatterPtr CommandLine::FindOption(const std::string& name) const {
  auto found = options.find(name);
  return found == options.end() ? FormatterPtr() : found->second;
}

// ---------------------------------------------------- installer command line

InstallerCommandLine::InstallerCommandLine() { DeclareOptions(); }

// The values are copied first, then the options are declared over this object's own record.
// Sharing the source's formatters would make the copy read and write the source's fields, and
// leave dangling pointers once the source is gone.
InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other) : CommandLine(), values(other.values) {
  DeclareOptions();
  for (const auto& entry : other.given) {
    // Takes just the name from the source and looks up this copy's formatter for it.
    auto own = options.find(entry.first);
    if (own != options.end()) given[entry.first] = own->second;
  }
  unrecognized = other.unrecognized;
}

InstallerCommandLine::~InstallerCommandLine() = default;

void InstallerCommandLine::DeclareOptions() {
  InstallerArguments& v = values;
  Declare("agentdir", &v.agentdir);
  Declare("agenterror", &v.agenterror);
  Declare("clientdir", &v.clientdir);
  cmdverHandle = Declare("cmdver", &v.cmdver);
  Declare("crashdelay", &v.crashdelay);
  Declare("crvndir", &v.crvndir);
  elevatedHandle = Declare("elevated", &v.elevated);
  Declare("error", &v.error);
  Declare("forceupdate", &v.forceupdate);
  Declare("game", &v.game);
  Declare("gamepath", &v.gamepath);
  // Bound to the same field as "locale", so the later of the two wins. If both were given, both
  // are rendered with that one value.
  Declare("lang", &v.locale);
  latestversionHandle = Declare("latestversion", &v.latestversion);
  localeHandle = Declare("locale", &v.locale);
  mediadirHandle = Declare("mediadir", &v.mediadir);
  metadataHandle = Declare("metadata", &v.metadata);
  mfilurlHandle = Declare("mfilurl", &v.mfilurl);
  modeHandle = Declare("mode", &v.mode);
  Declare("patchurl", &v.patchurl);
  processpathHandle = Declare("processpath", &v.processpath);
  regionHandle = Declare("region", &v.region);
  Declare("selectlang", &v.selectlang);
  sessionHandle = Declare("session", &v.session);
  Declare("setupdir", &v.setupdir);
  tomepathHandle = Declare("tomepath", &v.tomepath);
  Declare("transport", &v.transport);
}

// ------------------------------------------------- desktop app command line

AppCommandLine::AppCommandLine() {
  // The base class cannot be copied, so neither can this object, and the field pointers stay valid
  // for its lifetime. Names such as "game" and "tomepath" also exist on the installer command line
  // but have separate fields here.
  AppArguments& v = values;
  detectedCountryHandle = Declare("detected-country", &v.detectedCountry);
  detectedRegionHandle = Declare("detected-region", &v.detectedRegion);
  diskinstallHandle = Declare("diskinstall", &v.diskinstall);
  encryptedHandle = Declare("encrypted", &v.encrypted);
  gameHandle = Declare("game", &v.game);
  gamepathHandle = Declare("gamepath", &v.gamepath);
  installHandle = Declare("install", &v.install);
  installlocaleHandle = Declare("installlocale", &v.installlocale);
  installregionHandle = Declare("installregion", &v.installregion);
  majorinstallverHandle = Declare("majorinstallver", &v.majorinstallver);
  setlanguageHandle = Declare("setlanguage", &v.setlanguage);
  setregionHandle = Declare("setregion", &v.setregion);
  tomepathHandle = Declare("tomepath", &v.tomepath);
  torrentinstallHandle = Declare("torrentinstall", &v.torrentinstall);
}

AppCommandLine::~AppCommandLine() = default;

// ------------------------------------------------------------- process-wide

namespace {

// Built on first use, so it does not depend on the order of static initialisation. The owning
// pointer is returned by reference so that a reset can replace the object.
std::unique_ptr<InstallerCommandLine>& ProcessCommandLine() {
  static std::unique_ptr<InstallerCommandLine> commandLine = std::make_unique<InstallerCommandLine>();
  return commandLine;
}

}  // namespace

InstallerCommandLine& GetInstallerCommandLine() { return *ProcessCommandLine(); }

const InstallerArguments& GetInstallerArguments() { return ProcessCommandLine()->values; }

void InitCommandLine() { ProcessCommandLine()->ParseProcessArguments(); }

// Destroys the old object, so references from GetInstallerCommandLine or GetInstallerArguments
// must be fetched again.
void ResetInstallerCommandLine() { ProcessCommandLine() = std::make_unique<InstallerCommandLine>(); }

void TrimTrailingPathCharacters(std::string& text) {
  const size_t last = text.find_last_not_of(" \t\\");
  // A text of nothing but these characters becomes empty. Forward slashes are kept: "/games/ "
  // becomes "/games/".
  text.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace Bootstrapper
