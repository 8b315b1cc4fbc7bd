#pragma once
// The sink type "GA": one logged event becomes one measurement-protocol
// (version 1) hit - an event, a pageview or a screenview - posted as a
// key=value text to the collect endpoint.  Every hit is checked before it is
// sent; a hit that fails a check is dropped with one warning on "Main".
//
// Every value on the wire is percent-escaped (unreserved characters stay as
// they are, so ordinary ids, versions and locales are sent unchanged).
// Custom dimensions and metrics are fields named "dimension<N>" and
// "metric<N>", N a decimal number without a leading zero.

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include <boost/function.hpp>
#include <boost/unordered_map.hpp>

#include "src/BootstrapperAnalytics/Sink.h"

namespace cva::analytics {

using FieldWriters = boost::unordered_map<int32_t, boost::function<void(std::ostream&)>>;

// Stores under the index that `pattern`'s group captures from `name` a
// writer of "&" + prefix + index + "=" + value; a name the pattern does not
// match is ignored; a second value for an index keeps the first (warning).
template <typename T>
void WriteFieldCustom(const std::string& pattern, const std::string& prefix, FieldWriters& writers,
                      const std::string& name, const T& value);

class SinkMP : public Sink {
 public:
  struct Config {
    std::string trackingId;
    std::string host;             // the host name that pageviews report
    std::string applicationName;  // "/APP/bootstrapper"
    std::string collectUrl;       // the collect endpoint, scheme included
  };

  enum HitType : int32_t { kNone = 0, kEvent = 1, kPageview = 2, kScreenview = 3 };

  struct Header {
    std::string protocolVersion;
    std::string trackingId;
    std::string clientId;
    std::string locale;
    std::string applicationName;
    std::string applicationVersion;
    std::string userId;
    std::string userAgentOverride;
  };

  struct EventFields {
    std::string category;
    std::string action;
    std::string label;
    int32_t value = -1;  // -1: no value
  };

  struct PageviewFields {
    std::string host;
    std::string page;
    std::string region;
    std::string title;
  };

  static constexpr const char kDimensionPattern[] = "^dimension([1-9][0-9]*)$";
  static constexpr const char kMetricPattern[] = "^metric([1-9][0-9]*)$";

  explicit SinkMP(const Config& config);

  void SetFlags(const SinkFlags& f) override { flags = f; }
  void SetType(const std::string& type) override;
  void Write(const Field<int32_t>& field) override;
  void Write(const Field<int64_t>&) override {}
  void Write(const Field<uint32_t>&) override {}
  void Write(const Field<uint64_t>&) override {}
  void Write(const Field<float>&) override {}
  void Write(const Field<double>&) override {}
  void Write(const Field<bool>& field) override;
  void Write(const Field<std::string>& field) override;
  void WriteContext(const Context& context) override;
  void Dispatch(RequestProcessor* processor) override;

  // The checks before sending; the first that fails logs its reason.
  bool Validate() const;
  // The hit text; takes the next value of the process-wide hit counter.
  void Serialize(std::ostream& out) const;

  HitType Type() const { return type; }
  const Header& GetHeader() const { return header; }

 private:
  SinkFlags flags;
  HitType type = kNone;
  Header header;
  EventFields event;
  PageviewFields pageview;
  std::string screenName;
  FieldWriters dimensions{11};
  FieldWriters metrics{11};
  std::string collectUrl;
};

}  // namespace cva::analytics
