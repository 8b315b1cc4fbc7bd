#include "src/BootstrapperAnalytics/SinkBI.h"

namespace cva::analytics {

SinkBI::SinkBI(const boost::shared_ptr<SinkRegistry>& registry) : protobufRegistry(registry) {}

void SinkBI::SetFlags(const SinkFlags& f) { flags = f; }

void SinkBI::SetType(const std::string& type) {
  inner = protobufRegistry ? protobufRegistry->Create(type) : boost::shared_ptr<Sink>();
  if (inner) {
    inner->SetFlags(flags);
  }
}

void SinkBI::WriteContext(const Context& context) {
  if (inner) {
    inner->WriteContext(context);
  }
}

void SinkBI::Dispatch(RequestProcessor* processor) {
  if (flags.enabled && inner) {
    inner->Dispatch(processor);
  }
}

}  // namespace cva::analytics
