// Reads any bytes as a process argument list (arguments separated by NUL
// bytes, the program path first), parses it into an installer command line
// and renders it.  Parsing the rendered arguments again must give the same
// values and render to the same arguments, and no rendered argument may hold
// a control character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrapper/InstallerCommandLine.h"

namespace {

bool SameValues(const Bootstrapper::InstallerArguments& a, const Bootstrapper::InstallerArguments& b) {
  return a.cmdver == b.cmdver && a.locale == b.locale && a.region == b.region && a.agentdir == b.agentdir &&
         a.crvndir == b.crvndir && a.clientdir == b.clientdir && a.setupdir == b.setupdir && a.tomepath == b.tomepath &&
         a.mediadir == b.mediadir && a.processpath == b.processpath && a.patchurl == b.patchurl &&
         a.elevated == b.elevated && a.error == b.error && a.agenterror == b.agenterror && a.mfilurl == b.mfilurl &&
         a.latestversion == b.latestversion && a.forceupdate == b.forceupdate && a.transport == b.transport &&
         a.crashdelay == b.crashdelay && a.session == b.session && a.metadata == b.metadata && a.mode == b.mode &&
         a.gamepath == b.gamepath && a.game == b.game && a.selectlang == b.selectlang;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(current);

  Bootstrapper::InstallerCommandLine first;
  first.Parse(Bootstrapper::CommandLine::SplitProcessArguments(argv));
  std::vector<std::string> rendered;
  first.ToArguments(rendered);
  for (const std::string& argument : rendered) {
    if (Bootstrapper::HasControlCharacters(argument)) std::abort();
  }

  Bootstrapper::InstallerCommandLine second;
  second.Parse(rendered);
  std::vector<std::string> again;
  second.ToArguments(again);
  if (!SameValues(first.values, second.values) || again != rendered) std::abort();

  // The copy renders like its source.
  Bootstrapper::InstallerCommandLine copy(second);
  std::vector<std::string> copied;
  copy.ToArguments(copied);
  if (copied != again) std::abort();

  Bootstrapper::AppCommandLine app;
  app.Parse(first.unrecognized);
  std::vector<std::string> appArguments;
  app.ToArguments(appArguments);
  return 0;
}
