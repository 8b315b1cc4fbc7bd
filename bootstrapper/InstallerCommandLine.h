#pragma once
// The bootstrapper's command lines: the argument syntax (--name or
// --name=value, names of lower-case letters, '_' and '-'), typed options
// bound to the fields of a values record, and the two command lines built on
// them: the process-wide installer command line, parsed once at start, and
// the desktop application's command line, built for each of its launches.
//
// Arguments that have another form or name no declared option are kept
// unchanged as unrecognized and travel on when the command line is rendered.
// An argument holding a control character is dropped (neither given nor
// unrecognized), so it never travels on.  Nothing here throws.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/String.h"

namespace Bootstrapper {

// One declared option, bound to one field of a values record.
class ArgumentFormatterBase {
 public:
  ArgumentFormatterBase(std::string name, void* value) : name(std::move(name)), trimSet("\""), value(value) {}
  virtual ~ArgumentFormatterBase();
  ArgumentFormatterBase(const ArgumentFormatterBase&) = delete;
  ArgumentFormatterBase& operator=(const ArgumentFormatterBase&) = delete;

  // Parses the value text into the bound field; false leaves it unchanged.
  virtual bool Parse(const std::string& valueText) = 0;
  // Writes the rendered argument ("" when there is nothing to render).
  virtual void Format(std::string& out) const = 0;

  // The value with the characters of trimSet stripped from both ends.
  std::string Trim(const std::string& valueText) const;

  std::string name;
  std::string trimSet;
  void* value;
};

template <typename T>
class ArgumentFormatter;

template <>
class ArgumentFormatter<std::string> : public ArgumentFormatterBase {
 public:
  ArgumentFormatter(const std::string& name, std::string* field) : ArgumentFormatterBase(name, field) {}
  bool Parse(const std::string& valueText) override;
  void Format(std::string& out) const override;
  std::string& Field() const { return *static_cast<std::string*>(value); }
};

template <>
class ArgumentFormatter<int> : public ArgumentFormatterBase {
 public:
  ArgumentFormatter(const std::string& name, int32_t* field) : ArgumentFormatterBase(name, field) {}
  bool Parse(const std::string& valueText) override;
  void Format(std::string& out) const override;
  int32_t& Field() const { return *static_cast<int32_t*>(value); }
};

template <>
class ArgumentFormatter<bool> : public ArgumentFormatterBase {
 public:
  ArgumentFormatter(const std::string& name, bool* field) : ArgumentFormatterBase(name, field) {}
  bool Parse(const std::string& valueText) override;
  void Format(std::string& out) const override;
  bool& Field() const { return *static_cast<bool*>(value); }
};

using FormatterPtr = std::shared_ptr<ArgumentFormatterBase>;
using StringOption = std::shared_ptr<ArgumentFormatter<std::string>>;
using IntOption = std::shared_ptr<ArgumentFormatter<int>>;
using FlagOption = std::shared_ptr<ArgumentFormatter<bool>>;

// Whether a text holds a control character (below 0x20, or 0x7f).
using Kobrinth::String::HasControlCharacters;

class CommandLine {
 public:
  CommandLine() = default;
  virtual ~CommandLine();

  // The process's arguments (after the program path), normalised; an
  // elevated relaunch's single joined argument is cut into its arguments.
  static std::vector<std::string> GetProcessArguments();
  // The same over a given argument list (program path first).
  static std::vector<std::string> SplitProcessArguments(const std::vector<std::string>& argv);
  // Strips blanks and double quotes from both ends of the name and the value.
  static std::string NormalizeArgument(const std::string& argument);

  void ParseProcessArguments();
  void Parse(const std::vector<std::string>& arguments);
  // Appends the given options in byte order of their names, then the
  // unrecognized arguments in their order.
  void ToArguments(std::vector<std::string>& out) const;
  // Stores the value unchanged (no trimming) and records the option as given.
  void SetArgument(const StringOption& handle, const std::string& valueText);
  // Records an integer or flag option as given after its field was written.
  void MarkGiven(const FormatterPtr& handle);
  FormatterPtr FindOption(const std::string& name) const;
  bool IsGiven(const std::string& name) const { return given.count(name) != 0; }

  std::map<std::string, FormatterPtr> options;
  std::map<std::string, FormatterPtr> given;
  std::vector<std::string> unrecognized;

 protected:
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  StringOption Declare(const std::string& name, std::string* field);
  IntOption Declare(const std::string& name, int32_t* field);
  FlagOption Declare(const std::string& name, bool* field);
};

// The values of the process-wide command line; "lang" and "locale" share `locale`.
struct InstallerArguments {
  int32_t cmdver = 0;
  std::string locale;
  std::string region;
  std::string agentdir;
  std::string crvndir;
  std::string clientdir;
  std::string setupdir;
  std::string tomepath;
  std::string mediadir;
  std::string processpath;
  std::string patchurl;
  bool elevated = false;
  int32_t error = 0;
  int32_t agenterror = 0;
  std::string mfilurl;
  int32_t latestversion = 0;
  bool forceupdate = false;
  int32_t transport = 2;
  int32_t crashdelay = 0;
  std::string session;
  std::string metadata;
  std::string mode;
  std::string gamepath;
  std::string game;
  bool selectlang = false;
};

class InstallerCommandLine : public CommandLine {
 public:
  InstallerCommandLine();
  // Copies the values, the given options (as this copy's own formatters) and
  // the unrecognized arguments; the copy changes nothing of the source.
  InstallerCommandLine(const InstallerCommandLine& other);
  ~InstallerCommandLine() override;
  InstallerCommandLine& operator=(const InstallerCommandLine&) = delete;

  // The options a relaunch may set.
  IntOption cmdverHandle;
  FlagOption elevatedHandle;
  IntOption latestversionHandle;
  StringOption localeHandle;
  StringOption mediadirHandle;
  StringOption metadataHandle;
  StringOption mfilurlHandle;
  StringOption modeHandle;
  StringOption processpathHandle;
  StringOption regionHandle;
  StringOption sessionHandle;
  StringOption tomepathHandle;

  InstallerArguments values;

 private:
  void DeclareOptions();
};

// The desktop application's arguments.
struct AppArguments {
  std::string gamepath;
  std::string game;
  std::string installlocale;
  std::string installregion;
  std::string majorinstallver;
  bool diskinstall = false;
  bool encrypted = false;
  bool install = false;
  bool torrentinstall = false;
  std::string setlanguage;
  std::string setregion;
  std::string tomepath;
  std::string detectedCountry;
  std::string detectedRegion;
};

class AppCommandLine : public CommandLine {
 public:
  AppCommandLine();
  ~AppCommandLine() override;

  StringOption gamepathHandle;
  StringOption gameHandle;
  StringOption installlocaleHandle;
  StringOption installregionHandle;
  StringOption majorinstallverHandle;
  FlagOption diskinstallHandle;
  FlagOption encryptedHandle;
  FlagOption installHandle;
  FlagOption torrentinstallHandle;
  StringOption setlanguageHandle;
  StringOption setregionHandle;
  StringOption tomepathHandle;
  StringOption detectedCountryHandle;
  StringOption detectedRegionHandle;

  AppArguments values;
};

// The process-wide command line and its values.
InstallerCommandLine& GetInstallerCommandLine();
const InstallerArguments& GetInstallerArguments();
// Parses the process's arguments into the process-wide command line; called
// once on the main thread before the controller and the worker exist.
void InitCommandLine();

// Tests only: puts the process-wide command line back to its declared defaults.
void ResetInstallerCommandLine();

// Removes trailing spaces, tabs and backslashes.
void TrimTrailingPathCharacters(std::string& text);

}  // namespace Bootstrapper
