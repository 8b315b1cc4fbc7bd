/*
 * Serves a proxy auto-configuration script built from a table of hosts and answers, or one of
 * several failures in its place. Serve counts the request and copies the mode under the mutex,
 * then builds the reply after letting go of it. Answers and mode may change between fetches; a
 * later fetch sees the new values.
 */
#include "standins/proxy/ProxyScriptService.h"

namespace kobstandin {

namespace {

// A JavaScript string literal of text (hosts and answers of tests only).
std::string Quoted(const std::string& text) {
  // Puts a backslash before quotes and backslashes, so that a"b becomes "a\"b" and cannot end the
  // literal early.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

ProxyScriptService::ProxyScriptService(uint16_t port) : server_(port) {
  server_.SetHandler([this](const RecordedRequest& request) { return Serve(request); });
}

ProxyScriptService::~ProxyScriptService() { server_.Stop(); }

std::string ProxyScriptService::ScriptUrl() const { return server_.Url("/proxy.pac"); }

void ProxyScriptService::SetAnswer(const std::string& host, const std::string& answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_[host] = answer;
}

void ProxyScriptService::SetMode(Mode mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  mode_ = mode;
}

std::string ProxyScriptService::Script() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string script = "function FindProxyForURL(url, host) {\n";
  // The map holds one answer per host, so setting a host again replaces its line. The lines come
  // out in host order, and hosts without a line fall through to DIRECT.
  for (const auto& [host, answer] : answers_) {
    script += "    if (host == " + Quoted(host) + ") return " + Quoted(answer) + ";\n";
  }
  script += "    return \"DIRECT\";\n}\n";
  return script;
}

size_t ProxyScriptService::FetchCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return fetches_;
}

size_t ProxyScriptService::RejectedCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return rejected_;
}

ScriptedResponse ProxyScriptService::Serve(const RecordedRequest& request) {
  Mode mode;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The whole target must match, so "/proxy.pac?x=1" is rejected too.
    if (request.method != "GET" || request.target != "/proxy.pac") {
      ++rejected_;
      return Respond(404);
    }
    // Counts fetches in every mode, including those answered with 404 or silence.
    ++fetches_;
    mode = mode_;
  }
  const HeaderList type = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
  switch (mode) {
    // Script() takes the mutex itself. std::mutex is not recursive, so the lock above has to be
    // released before this call.
    case Mode::Script: return Respond(200, Script(), type);
    // The function's closing brace is left out, which makes this a syntax error.
    case Mode::Broken: return Respond(200, "function FindProxyForURL(url, host) { return \"DIRECT\"; \n", type);
    case Mode::Throwing:
      return Respond(200, "function FindProxyForURL(url, host) { throw new Error(\"no answer\"); }\n", type);
    case Mode::Missing: return Respond(404);
    case Mode::Silent: {
      ScriptedResponse silent;
      silent.silent = true;
      return silent;
    }
  }
  return Respond(500);
}

}  // namespace kobstandin
