#pragma once
// The BI message sinks: ProtobufSink<T> maps named logger fields onto the
// fields of one message T; ProtobufSinkDispatcher, their base, encodes the
// message and posts it to the BI collector through the request processor.
//
// The exchange: POST to the collector URL with "ir-exchange: BIAPI",
// "irrh-x-proto-message-type: <full message name>" and the message's binary
// encoding as the body (possibly empty); redirects are not followed and the
// request is tried once.

#include <ostream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "src/BootstrapperAnalytics/Sink.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappererror.pb.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappersession.pb.h"
#include "src/BootstrapperAnalytics/Protocol/installreport.pb.h"
#include "src/BootstrapperAnalytics/Protocol/selfPatch.pb.h"
#include "src/BootstrapperAnalytics/Protocol/session_generate.pb.h"

namespace cva::analytics {

class ProtobufSinkDispatcher : public Sink {
 public:
  explicit ProtobufSinkDispatcher(const std::string& url);

  void SetFlags(const SinkFlags&) override {}
  void SetType(const std::string&) override {}
  void Write(const Field<int32_t>&) override {}
  void Write(const Field<int64_t>&) override {}
  void Write(const Field<uint32_t>&) override {}
  void Write(const Field<uint64_t>&) override {}
  void Write(const Field<float>&) override {}
  void Write(const Field<double>&) override {}
  void Write(const Field<bool>&) override {}
  void Write(const Field<std::string>&) override {}
  void WriteContext(const Context&) override {}
  // Encodes the message on the calling thread and posts one job that
  // performs the request on the analytics thread.
  void Dispatch(RequestProcessor* processor) override;

  virtual bool IsInitialized() = 0;
  virtual bool Serialize(std::ostream& out, size_t& size) = 0;
  virtual std::string GetTypeName() = 0;
  virtual std::string GetDebugString() = 0;
  virtual bool LogResponses() = 0;
  virtual bool LogPackets() = 0;

  const std::string& Url() const { return url; }

 private:
  std::string url;
};

template <typename T>
class ProtobufSink : public ProtobufSinkDispatcher {
 public:
  explicit ProtobufSink(const std::string& url) : ProtobufSinkDispatcher(url) {}

  using ProtobufSinkDispatcher::Write;
  void SetFlags(const SinkFlags& f) override { flags = f; }
  // A field sets the message field of the same name and of the field's
  // type; session_id comes only from the context.  Other names are ignored.
  void Write(const Field<int32_t>& field) override;
  void Write(const Field<uint64_t>& field) override;
  void Write(const Field<bool>& field) override;
  void Write(const Field<std::string>& field) override;
  void WriteContext(const Context& context) override { message.set_session_id(context.session_id); }

  bool IsInitialized() override { return message.IsInitialized(); }
  bool Serialize(std::ostream& out, size_t& size) override {
    size = message.ByteSizeLong();
    return message.SerializeToOstream(&out);
  }
  std::string GetTypeName() override { return T::descriptor()->full_name(); }
  std::string GetDebugString() override { return message.DebugString(); }
  bool LogResponses() override { return flags.logResponses; }
  bool LogPackets() override { return flags.logPackets; }

  const T& Message() const { return message; }

 private:
  T message;
  SinkFlags flags;
};

// Registers the five message sinks by message name, each for the collector URL.
void InitializeProtobufSinkRegistry(const std::string& url, const boost::shared_ptr<SinkRegistry>& registry);

extern template class ProtobufSink<CRVN::BI::SessionGenerate>;
extern template class ProtobufSink<CRVN::BI::BootstrapperSelfPatch>;
extern template class ProtobufSink<CRVN::BI::BootstrapperInstallReport>;
extern template class ProtobufSink<CRVN::BI::BootstrapperSession>;
extern template class ProtobufSink<CRVN::BI::BootstrapperError>;

}  // namespace cva::analytics
