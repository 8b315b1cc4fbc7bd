#pragma once
// Detects the language an installed game of the maker already uses, so that
// the desktop application can start in the same one.
//
// Two detectors, chosen by the settings' locale-detection type:
//   DetectKq2Locale  "ProductLocale.txt" in the data archive
//                    "Mods/Core.KQ2Mod/Base.KQ2Data", else the first
//                    "<code>.KQ2Assets" file in "Mods/Core.KQ2Mod";
//   DetectAsrLocale  a line SET locale "xxXX" in the "QCF" folder's
//                    "RunOnce*.qcf" files (in run-once priority order), else
//                    in its "Config*.qcf" files, else the first
//                    "Data/<code>" folder.
// A detector writes a code exactly as its table writes it and answers true,
// or answers false and leaves the output alone. Missing, unreadable or
// malformed files only make that source answer false. Nothing is logged and
// nothing throws. Each call blocks while it reads a few small files.

#include <string>
#include <vector>

namespace Bootstrapper {

// The locale tables, in search order.
const std::vector<std::string>& Kq2Locales();
const std::vector<std::string>& AshenRealmLocales();

// The first code of the table equal to the candidate ignoring ASCII case.
bool MatchLocaleTable(const std::vector<std::string>& table, const std::string& candidate, std::string& out);

bool DetectKq2Locale(const std::string& installFolder, std::string& locale);
bool DetectAsrLocale(const std::string& installFolder, std::string& locale);

bool ReadProductLocale(const std::string& installFolder, std::string& locale);
bool FindAssetsLocale(const std::string& installFolder, std::string& locale);

// The order of run-once configuration files: known names (by their lower
// case) by priority, unknown ones after them.
using ConfigFileOrder = bool (*)(const std::string& a, const std::string& b);
bool RunOnceOrder(const std::string& a, const std::string& b);

// Lists the files directly in installFolder/QCF matching `pattern` (the
// core's case-insensitive wildcard match), sorts them stably with `order`
// when given, and answers the first file that names a locale.
bool FindLocaleInConfigFiles(const std::string& installFolder, const std::string& pattern, ConfigFileOrder order,
                             std::string& locale);
bool ReadLocaleFromConfigFile(const std::string& configFolder, const std::string& fileName, std::string& locale);
bool FindDataLocale(const std::string& installFolder, std::string& locale);

}  // namespace Bootstrapper
