#pragma once
// The versioner: the update handler's one-shot client of the patch service.
// It asks for the current build and package manifest of the setup program
// and of the Agent, splits the reply texts into ";"-separated fields and
// hands back the four values the update handler needs.  A failed query
// becomes error 40 (cannot reach the service) or 41 (unusable answer).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootstrapper/Version.h"
#include "bootstrapper/VersionQuery.h"

namespace Bootstrapper {

using FieldList = std::vector<std::string>;

// Splits a reply text at ";": leading blanks of each field dropped, trailing
// blanks kept; an empty text is one empty field; a text ending in ";" ends
// with an empty field.
FieldList SplitFields(const std::string& text);

// "leading blanks and a sign allowed, conversion stops at the first
// non-digit, 0 when there is no digit"; saturates instead of overflowing.
int32_t StringToInt(const std::string& text);

class VersionQueryResult {
 public:
  VersionQueryResult();

  // Empties the map, posts the records and splits each returned text.
  bool Query(const std::vector<VersionRecord>& records, const std::string& url);
  bool Query(const std::vector<VersionRecord>& records, const std::string& url,
             const VersionQuery::PostOptions& options);
  const FieldList* Find(const std::string& program, const std::string& component, const std::string& version) const;
  bool GetStrings(const std::string& program, const std::string& component, const std::string& version,
                  FieldList& out) const;
  int32_t GetStatus() const { return *status; }

  // Status classes of the last download result.
  bool IsConnectionFailure() const;
  bool IsServerFailure() const;
  bool IsFailure() const { return IsConnectionFailure() || IsServerFailure(); }

  std::shared_ptr<int32_t> status;
  std::map<VersionRecord, FieldList> fields;
};

class Versioner {
 public:
  explicit Versioner(const std::string& patchServiceUrl);

  // Asks the three records: (Agnt, cdn, 1), (Agnt, <platform>, 1),
  // (SetupProductCode, <platform>, 1).
  bool Query();
  // Queries and fills the outputs whose record and field the reply carried;
  // raises 40 or 41 on a failed query.  A query stopped by the quit check
  // raises nothing and leaves the outputs as they are.
  void ReadResult(std::string& setupManifest, int32_t& setupBuild, std::string& agentManifest, int32_t& agentVersion);
  bool GetString(std::string& out, const FieldList* list, size_t index) const;

  // The product code of the setup program's record (the SetupProductCode
  // setting unless set).
  void SetSetupProductCode(const std::string& code) { setupProductCode = code; }
  VersionQuery::PostOptions& Options() { return options; }

  std::string url;
  VersionQueryResult result;

 private:
  std::optional<std::string> setupProductCode;
  VersionQuery::PostOptions options;
  bool stopped = false;
};

}  // namespace Bootstrapper
