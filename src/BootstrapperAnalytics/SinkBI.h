#pragma once
// The sink type "BI": told the event type (a message name), it takes the
// matching message sink from the message registry and forwards every write
// to it.  An unknown message name leaves it without one: its writes and its
// dispatch then do nothing.

#include <boost/shared_ptr.hpp>

#include "src/BootstrapperAnalytics/Sink.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace cva::analytics {

class SinkBI : public Sink {
 public:
  explicit SinkBI(const boost::shared_ptr<SinkRegistry>& registry);

  void SetFlags(const SinkFlags& flags) override;
  void SetType(const std::string& type) override;
  void Write(const Field<int32_t>& field) override { Forward(field); }
  void Write(const Field<int64_t>& field) override { Forward(field); }
  void Write(const Field<uint32_t>& field) override { Forward(field); }
  void Write(const Field<uint64_t>& field) override { Forward(field); }
  void Write(const Field<float>& field) override { Forward(field); }
  void Write(const Field<double>& field) override { Forward(field); }
  void Write(const Field<bool>& field) override { Forward(field); }
  void Write(const Field<std::string>& field) override { Forward(field); }
  void WriteContext(const Context& context) override;
  // Only when enabled and a message sink exists.
  void Dispatch(RequestProcessor* processor) override;

  const boost::shared_ptr<Sink>& Inner() const { return inner; }

 private:
  template <typename T>
  void Forward(const Field<T>& field) {
    if (inner) {
      inner->Write(field);
    }
  }

  boost::shared_ptr<Sink> inner;
  SinkFlags flags;
  boost::shared_ptr<SinkRegistry> protobufRegistry;
};

}  // namespace cva::analytics
