#pragma once
// The script of the stand-in Agent and its request log, shared by the
// stand-in and the tests that drive it.
//
// Files beside the bundle "<dir>/Agent.app" (the real Agent's port file is
// the bundle path followed by ".dat"):
//   <bundle>.script    JSON script the stand-in reads at start (optional;
//                      without it, the bundle's Contents/Resources/Script.json)
//   <bundle>.requests  request log, one line per request, appended as they come
//   <bundle>.dat       the port file the stand-in writes once it listens
//
// Script members (all optional):
//   "start_delay_ms"  wait before listening (a slowly starting Agent)
//   "lifetime_ms"     exit after this long even without DELETE /agent (default 60000)
//   "token"           the authorization token (default: 32 random hex digits)
//   "report_token"    false leaves "authorization" out of the status reply
//   "version", "user_id", "session"  status reply values
//   "status_body"     raw text that replaces the whole status reply body
//   "write_port_file" false publishes no port
//   "pipes"           false serves no named pipes
//   "faults"          array of {"method", "path", "transport" ("http", "pipe"
//                     or "" for both), "kind", "times" (default 1, -1 for
//                     ever), "delay_ms"}; kinds: "401", "404", "405", "500",
//                     "empty" (200, no body), "not_json" (200, not JSON),
//                     "stall" (never answers), "drop" (closes without an
//                     answer), "delay" (answers normally after delay_ms)
//   "routes"          array of {"method", "path", "status", "body"}: canned
//                     answers to authorized requests
// A fault matches a request when its method and path (when given) are
// equal; the first matching fault with answers left is used.
//
// Log line: transport, method, path, auth ("valid", "missing", "wrong" or
// "open" for the status request), status (-1 for none), body; separated by
// tabs, with backslash, tab, CR and LF escaped.  The stand-in's start writes
// a line of transport "launch" whose path holds its arguments joined by
// newlines, its exit one of transport "exit".

#include <cstdint>
#include <string>
#include <vector>

namespace kobstandin {

struct AgentFault {
  std::string method;
  std::string path;
  std::string transport;
  std::string kind;
  int32_t times = 1;
  uint32_t delayMs = 0;
};

struct AgentRoute {
  std::string method;
  std::string path;
  int32_t status = 200;
  std::string body;
};

struct AgentScript {
  uint32_t startDelayMs = 0;
  uint32_t lifetimeMs = 60000;
  std::string token;  // empty: a random one
  bool reportToken = true;
  std::string version = "2.5.0.1000";
  std::string userId = "1001";
  std::string session = "8837423412";
  bool hasStatusBody = false;
  std::string statusBody;
  bool writePortFile = true;
  bool pipes = true;
  std::vector<AgentFault> faults;
  std::vector<AgentRoute> routes;

  std::string ToJson() const;
  // False when the text is not a script.
  static bool FromJson(const std::string& text, AgentScript& out);
};

struct AgentLogEntry {
  std::string transport;
  std::string method;
  std::string path;
  std::string auth;
  int32_t status = -1;
  std::string body;
};

std::string EscapeLogField(const std::string& text);
std::string FormatLogLine(const AgentLogEntry& entry);
bool ParseLogLine(const std::string& line, AgentLogEntry& out);

inline std::string AgentScriptPath(const std::string& bundle) { return bundle + ".script"; }
// The script a bundle carries, read when "<bundle>.script" is missing.
inline std::string AgentScriptResourcePath(const std::string& bundle) {
  return bundle + "/Contents/Resources/Script.json";
}
inline std::string AgentLogPath(const std::string& bundle) { return bundle + ".requests"; }
inline std::string AgentPortFilePath(const std::string& bundle) { return bundle + ".dat"; }

}  // namespace kobstandin
