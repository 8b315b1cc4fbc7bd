#include "src/BootstrapperAnalytics/SinkMP.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <limits>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>

#include "log/Message.h"
#include "src/BootstrapperAnalytics/Http.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"

namespace cva::analytics {

namespace {

std::atomic<int32_t> gHitCounter{1};

void Warn(const std::string& text) { CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning) << text; }

void ValidationFailed(const std::string& text) { Warn("Pre-dispatch validation failed: " + text); }

std::string Escape(const std::string& text) { return http::UrlEscape(text); }

// The index the pattern's first group captures from the name, or -1 when
// the pattern does not compile, does not match or the number is too large.
int32_t MatchIndex(const std::string& pattern, const std::string& name) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                                   &error, &offset, nullptr);
  if (!code) {
    return -1;
  }
  int32_t index = -1;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  if (match) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match, nullptr);
    if (rc >= 2) {
      PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
      std::string digits = name.substr(ovector[2], ovector[3] - ovector[2]);
      // Decided digit by digit: the number is refused as soon as it
      // leaves the index range, so it never grows past it (a name of
      // any length cannot overflow it).
      int64_t v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
        if (v > std::numeric_limits<int32_t>::max()) {
          ok = false;
          break;
        }
      }
      if (ok && v > 0) {
        index = static_cast<int32_t>(v);
      }
    }
    pcre2_match_data_free(match);
  }
  pcre2_code_free(code);
  return index;
}

void Put(std::ostream& out, const std::string& v) { out << v; }
void Put(std::ostream& out, int32_t v) { out << v; }
void Put(std::ostream& out, bool v) { out << (v ? 1 : 0); }

}  // namespace

template <typename T>
void WriteFieldCustom(const std::string& pattern, const std::string& prefix, FieldWriters& writers,
                      const std::string& name, const T& value) {
  int32_t index = MatchIndex(pattern, name);
  if (index < 0) {
    return;
  }
  auto existing = writers.find(index);
  if (existing != writers.end()) {
    if (crvn::log::MainSource().Allows(crvn::log::kWarning)) {
      std::ostringstream text;
      existing->second(text);
      Warn("A value is already set for dimension at index " + std::to_string(index) +
           ", keeping existing value. existing_value=" + text.str());
    }
    return;
  }
  std::string p = prefix;
  T v = value;
  writers.emplace(index, [p, index, v](std::ostream& out) {
    out << "&" << p << index << "=";
    Put(out, v);
  });
}

template void WriteFieldCustom<std::string>(const std::string&, const std::string&, FieldWriters&, const std::string&,
                                            const std::string&);
template void WriteFieldCustom<int32_t>(const std::string&, const std::string&, FieldWriters&, const std::string&,
                                        const int32_t&);
template void WriteFieldCustom<bool>(const std::string&, const std::string&, FieldWriters&, const std::string&,
                                     const bool&);

SinkMP::SinkMP(const Config& config) : collectUrl(config.collectUrl) {
  header.protocolVersion = "1";
  header.trackingId = config.trackingId;
  header.applicationName = config.applicationName;
  pageview.host = config.host;
}

void SinkMP::SetType(const std::string& name) {
  if (name == "pageview") {
    type = kPageview;
  } else if (name == "event") {
    type = kEvent;
  } else if (name == "screenview") {
    type = kScreenview;
  }
}

void SinkMP::Write(const Field<int32_t>& field) {
  if (field.name == "value") {
    event.value = field.value;
  } else if (boost::algorithm::istarts_with(field.name, "metric")) {
    WriteFieldCustom<int32_t>(kMetricPattern, "cm", metrics, field.name, field.value);
  }
}

void SinkMP::Write(const Field<bool>& field) {
  if (boost::algorithm::istarts_with(field.name, "dimension")) {
    WriteFieldCustom<bool>(kDimensionPattern, "cd", dimensions, field.name, field.value);
  }
}

void SinkMP::Write(const Field<std::string>& field) {
  const std::string& n = field.name;
  if (n == "pageview") {
    pageview.page = field.value;
  } else if (n == "title") {
    pageview.title = field.value;
  } else if (n == "category") {
    event.category = field.value;
  } else if (n == "action") {
    event.action = field.value;
  } else if (n == "label") {
    event.label = field.value;
  } else if (n == "screen") {
    screenName = field.value;
  } else if (boost::algorithm::istarts_with(n, "dimension")) {
    WriteFieldCustom<std::string>(kDimensionPattern, "cd", dimensions, n, Escape(field.value));
  } else if (n == "user_agent_override") {
    header.userAgentOverride = field.value;
  }
}

void SinkMP::WriteContext(const Context& context) {
  header.locale = context.locale;
  header.applicationVersion = context.version;
  header.clientId = context.client_id;
  if (context.crvn_account_id != 0) {
    header.userId = std::to_string(context.crvn_account_id);
  }
  pageview.region = context.region;
}

bool SinkMP::Validate() const {
  if (type != kEvent && type != kPageview && type != kScreenview) {
    return false;
  }
  auto fail = [](const std::string& text) {
    ValidationFailed(text);
    return false;
  };
  if (header.applicationName.empty()) return fail("[Header] missing application name");
  if (header.applicationVersion.empty()) return fail("[Header] missing application version");
  if (header.protocolVersion != "1")
    return fail("[Header] protocol version invalid or unspecified. protocol_version=" + header.protocolVersion);
  if (header.trackingId.empty()) return fail("[Header] missing tracking id");
  if (header.clientId.empty()) return fail("[Header] missing client id");
  if (header.locale.empty()) return fail("[Header] missing locale");
  switch (type) {
    case kEvent:
      if (event.category.empty()) return fail("[Event] missing category");
      if (event.action.empty()) return fail("[Event] missing action");
      break;
    case kPageview:
      if (pageview.host.empty()) return fail("[Pageview] missing host");
      if (pageview.page.empty()) return fail("[Pageview] missing page");
      if (pageview.region.empty()) return fail("[Pageview] missing region");
      break;
    case kScreenview:
      if (screenName.empty()) return fail("[Screenview] missing screen");
      break;
    default: return false;
  }
  return true;
}

void SinkMP::Serialize(std::ostream& out) const {
  int32_t z = gHitCounter.fetch_add(1);
  // Every value is escaped, the ids and the locale too: they come from
  // settings and the installation, and a "&" or "=" in one must not add
  // or change parameters of the hit.
  out << "v=" << Escape(header.protocolVersion) << "&tid=" << Escape(header.trackingId)
      << "&cid=" << Escape(header.clientId) << "&z=" << z << "&an=" << Escape(header.applicationName)
      << "&av=" << Escape(header.applicationVersion) << "&ul=" << Escape(header.locale);
  if (!header.userAgentOverride.empty()) {
    out << "&ua=" << Escape(header.userAgentOverride);
  }
  if (!header.userId.empty()) {
    out << "&uid=" << Escape(header.userId);
  }
  for (const auto& [index, writer] : dimensions) {
    writer(out);
  }
  for (const auto& [index, writer] : metrics) {
    writer(out);
  }
  switch (type) {
    case kEvent:
      out << "&t=event&ec=" << Escape(event.category) << "&ea=" << Escape(event.action);
      if (!event.label.empty()) {
        out << "&el=" << Escape(event.label);
      }
      if (event.value != -1) {
        out << "&ev=" << event.value;
      }
      break;
    case kPageview:
      out << "&t=pageview&dh=" << Escape(pageview.region) << "." << Escape(pageview.host)
          << "&dp=" << Escape(pageview.page);
      if (!pageview.title.empty()) {
        out << "&dt=" << Escape(pageview.title);
      }
      break;
    case kScreenview: out << "&t=screenview&cd=" << Escape(screenName); break;
    default: break;
  }
}

void SinkMP::Dispatch(RequestProcessor* processor) {
  if (!flags.enabled) {
    return;
  }
  if (type == kNone) {
    ValidationFailed("no protocol has not been specified.");
    return;
  }
  if (!processor || !Validate()) {
    return;
  }
  boost::shared_ptr<http::Request> request = processor->CreateRequest(collectUrl, http::kMethodPost);
  if (!request) {
    return;
  }
  if (!flags.logPackets) {
    request->Prepare();
  }
  std::ostringstream text;
  Serialize(text);
  std::string body = text.str();
  request->SetBody(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
  http::Request::Callback callback;
  if (flags.logResponses) {
    std::string url = collectUrl;
    callback = [url](boost::shared_ptr<http::Response> r) {
      CRVN_LOG(crvn::log::MainSource(), crvn::log::kDebug)
          << "Analytics response received. result_code=" << static_cast<uint32_t>(r ? r->GetResultCode() : 0)
          << ", url=" << url;
    };
  }
  processor->Post([request, callback] { request->Execute(callback); });
}

}  // namespace cva::analytics
