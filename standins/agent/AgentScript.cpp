/*
 * Turns scripts into JSON text and back, and log entries into tab-separated lines and back. Both
 * script directions use the same keys, and a key absent from the text leaves the target's current
 * value in place, so a script only has to name what it changes. Log fields are escaped before they
 * are joined, which lets the parser split on raw tabs first and undo the escapes field by field.
 * The functions share no state.
 */
#include "standins/agent/AgentScript.h"

#include <nlohmann/json.hpp>

namespace kobstandin {

std::string AgentScript::ToJson() const {
  nlohmann::json j;
  j["start_delay_ms"] = startDelayMs;
  j["lifetime_ms"] = lifetimeMs;
  // Left out when empty, so a reader keeps its own token value; an empty one makes AgentService
  // generate a token.
  if (!token.empty()) j["token"] = token;
  j["report_token"] = reportToken;
  j["version"] = version;
  j["user_id"] = userId;
  j["session"] = session;
  // The key's presence is the flag: FromJson sets hasStatusBody whenever it finds the key, so even
  // an empty string replaces the status body.
  if (hasStatusBody) j["status_body"] = statusBody;
  j["write_port_file"] = writePortFile;
  j["pipes"] = pipes;
  j["faults"] = nlohmann::json::array();
  for (const AgentFault& f : faults)
    j["faults"].push_back({{"method", f.method},
                           {"path", f.path},
                           {"transport", f.transport},
                           {"kind", f.kind},
                           {"times", f.times},
                           {"delay_ms", f.delayMs}});
  j["routes"] = nlohmann::json::array();
  for (const AgentRoute& r : routes)
    j["routes"].push_back({{"method", r.method}, {"path", r.path}, {"status", r.status}, {"body", r.body}});
  return j.dump(1);
}

bool AgentScript::FromJson(const std::string& text, AgentScript& out) {
  // The false argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    // value() falls back to its second argument only when the key is missing. A value of the wrong
    // type throws and ends in the catch below, with the members read so far already changed.
    out.startDelayMs = j.value("start_delay_ms", out.startDelayMs);
    out.lifetimeMs = j.value("lifetime_ms", out.lifetimeMs);
    out.token = j.value("token", out.token);
    out.reportToken = j.value("report_token", out.reportToken);
    out.version = j.value("version", out.version);
    out.userId = j.value("user_id", out.userId);
    out.session = j.value("session", out.session);
    if (j.contains("status_body")) {
      out.hasStatusBody = true;
      out.statusBody = j["status_body"].get<std::string>();
    }
    out.writePortFile = j.value("write_port_file", out.writePortFile);
    out.pipes = j.value("pipes", out.pipes);
    if (j.contains("faults")) {
      // Entries are appended, so faults already in `out` stay ahead of these, and TakeFault
      // searches in that order.
      for (const auto& f : j["faults"]) {
        AgentFault fault;
        fault.method = f.value("method", std::string());
        fault.path = f.value("path", std::string());
        fault.transport = f.value("transport", std::string());
        fault.kind = f.value("kind", std::string());
        fault.times = f.value("times", 1);
        fault.delayMs = f.value("delay_ms", 0u);
        out.faults.push_back(fault);
      }
    }
    if (j.contains("routes")) {
      for (const auto& r : j["routes"]) {
        AgentRoute route;
        route.method = r.value("method", std::string());
        route.path = r.value("path", std::string());
        route.status = r.value("status", 200);
        route.body = r.value("body", std::string());
        out.routes.push_back(route);
      }
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

std::string EscapeLogField(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // The backslash must be escaped too, or a real tab and the two characters \t would read back
      // the same.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c; break;
    }
  }
  return out;
}

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // Stepping past the escaped character keeps the second backslash of a pair from starting a new
    // escape: \\t gives a backslash and the letter t, not a tab.
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

}  // namespace

std::string FormatLogLine(const AgentLogEntry& e) {
  return EscapeLogField(e.transport) + "\t" + EscapeLogField(e.method) + "\t" + EscapeLogField(e.path) + "\t" +
         EscapeLogField(e.auth) + "\t" + std::to_string(e.status) + "\t" + EscapeLogField(e.body);
}

bool ParseLogLine(const std::string& line, AgentLogEntry& out) {
  std::vector<std::string> fields;
  size_t start = 0;
  // A tab at the end of the line still yields a last, empty field, so an entry with an empty body
  // has its six fields.
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 6) return false;
  out.transport = fields[0];
  out.method = fields[1];
  out.path = fields[2];
  out.auth = fields[3];
  try {
    // stoi throws on text without a leading number and on values out of range; the four fields
    // before it are already stored by then.
    out.status = std::stoi(fields[4]);
  } catch (...) {
    return false;
  }
  out.body = fields[5];
  return true;
}

}  // namespace kobstandin
