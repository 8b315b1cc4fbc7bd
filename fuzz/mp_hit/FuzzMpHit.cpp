// Measurement-protocol hits built from arbitrary texts: whatever the field
// names and values (ids, locale, region, labels, pages, custom dimensions),
// the hit text must stay a list of key=value parameters with known keys, and
// every value must decode back to exactly the text that was given.
//
// Input: a selector byte (hit type), then NUL-separated texts: client id,
// locale, region, version, then name/value pairs of string fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/BootstrapperAnalytics/SinkMP.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict decoding: only unreserved characters and %XX with upper-case digits.
bool Decode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~') {
      out.push_back(c);
    } else {
      return false;
    }
  }
  return true;
}

bool KnownKey(const std::string& key) {
  static const std::set<std::string> keys = {"v", "tid", "cid", "z",  "an", "av", "ul", "ua", "uid",
                                             "t", "ec",  "ea",  "el", "ev", "dh", "dp", "dt", "cd"};
  if (keys.count(key)) return true;
  if ((key.rfind("cd", 0) == 0 || key.rfind("cm", 0) == 0) && key.size() > 2) {
    for (size_t i = 2; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return false;
    }
    return key[2] != '0';
  }
  return false;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kTypes[] = {"pageview", "event", "screenview", "other"};
  std::vector<std::string> texts(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      texts.emplace_back();
    } else {
      texts.back().push_back(static_cast<char>(data[i]));
    }
  }
  while (texts.size() < 4) texts.emplace_back();

  cva::analytics::SinkMP sink({"UA-1", "corvane.test", "/APP/bootstrapper", "http://127.0.0.1/collect"});
  sink.SetType(kTypes[data[0] % 4]);
  cva::analytics::Context context;
  context.client_id = texts[0];
  context.locale = texts[1];
  context.region = texts[2];
  context.version = texts[3];
  context.crvn_account_id = data[0];
  sink.WriteContext(context);
  std::map<std::string, std::string> given;
  for (size_t i = 4; i + 1 < texts.size(); i += 2) {
    sink.Write(cva::analytics::Field<std::string>{texts[i], texts[i + 1]});
    sink.Write(cva::analytics::Field<int32_t>{texts[i], static_cast<int32_t>(texts[i + 1].size())});
    given[texts[i]] = texts[i + 1];  // a later write of a name overwrites
  }

  std::ostringstream out;
  sink.Serialize(out);
  std::string hit = out.str();
  std::map<std::string, std::string> params;
  std::stringstream in(hit);
  for (std::string item; std::getline(in, item, '&');) {
    size_t eq = item.find('=');
    Check(eq != std::string::npos && item.find('=', eq + 1) == std::string::npos);
    std::string key = item.substr(0, eq), value;
    Check(KnownKey(key));
    if (key == "dh") {
      // region "." host: both parts escaped, the dot between them not.
      size_t dot = item.rfind(".corvane.test");
      Check(dot != std::string::npos);
      Check(Decode(item.substr(eq + 1, dot - eq - 1), value) && value == context.region);
      continue;
    }
    Check(Decode(item.substr(eq + 1), value));
    params[key] = value;
  }
  Check(params["cid"] == context.client_id);
  Check(params["ul"] == context.locale);
  Check(params["av"] == context.version);
  if (given.count("label") && !given["label"].empty() && params.count("el")) Check(params["el"] == given["label"]);
  if (given.count("pageview") && params.count("dp")) Check(params["dp"] == given["pageview"]);
  return 0;
}
