#include "src/BootstrapperAnalytics/ProtobufSink.h"

#include <sstream>
#include <vector>

#include <boost/make_shared.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "log/Message.h"
#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"

namespace cva::analytics {

namespace {

using google::protobuf::FieldDescriptor;

// The message field that a logger field of this name and type may set:
// same name, same type, optional and not the session id (which only the
// context sets).  Null otherwise.
const FieldDescriptor* Target(const google::protobuf::Message& message, const std::string& name,
                              FieldDescriptor::CppType type) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  if (!field || field->is_repeated() || field->cpp_type() != type || name == "session_id") {
    return nullptr;
  }
  return field;
}

void LogResponse(const std::string& type, const std::string& url, boost::shared_ptr<http::Response> response) {
  CRVN_LOG(GetLogSource(), crvn::log::kDebug)
      << "Analytics response received. result_code=" << (response ? response->GetResultCode() : 0) << ", type=" << type
      << ", url=" << url;
}

}  // namespace

ProtobufSinkDispatcher::ProtobufSinkDispatcher(const std::string& url_) : url(url_) {}

void ProtobufSinkDispatcher::Dispatch(RequestProcessor* processor) {
  if (!processor || !IsInitialized()) {
    return;
  }
  std::stringstream stream;
  size_t size = 0;
  if (!Serialize(stream, size) || size > UINT32_MAX) {
    return;
  }
  boost::shared_ptr<http::Request> request = processor->CreateRequest(url, http::kMethodPost);
  if (!request) {
    return;
  }
  request->Prepare();
  request->DisableRedirects();
  std::string type = GetTypeName();
  request->AddHeader("ir-exchange", "BIAPI");
  request->AddHeader("irrh-x-proto-message-type", type);
  std::vector<uint8_t> body(size, 0);
  if (size) {
    stream.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(size));
  }
  request->SetBody(body.data(), static_cast<uint32_t>(size));
  http::Request::Callback callback;
  if (LogResponses()) {
    std::string u = url;
    callback = [type, u](boost::shared_ptr<http::Response> r) { LogResponse(type, u, r); };
  }
  processor->Post([request, callback] { request->Execute(callback); });
  if (LogPackets()) {
    CRVN_LOG(GetLogSource(), crvn::log::kDebug)
        << "Analytics request sent. type=" << type << ", packet=" << GetDebugString();
  } else {
    CRVN_LOG(GetLogSource(), crvn::log::kDebug) << "Analytics request sent. type=" << type;
  }
}

template <typename T>
void ProtobufSink<T>::Write(const Field<int32_t>& field) {
  const FieldDescriptor* target = Target(message, field.name, FieldDescriptor::CPPTYPE_INT32);
  if (!target) {
    return;
  }
  // In the install report, -1 stands for "no such Agent version".
  if (std::is_same_v<T, CRVN::BI::BootstrapperInstallReport> && field.value == -1 &&
      (field.name == "retail_agent_version" || field.name == "beta_agent_version")) {
    message.GetReflection()->ClearField(&message, target);
    return;
  }
  message.GetReflection()->SetInt32(&message, target, field.value);
}

template <typename T>
void ProtobufSink<T>::Write(const Field<uint64_t>& field) {
  if (const FieldDescriptor* target = Target(message, field.name, FieldDescriptor::CPPTYPE_UINT64)) {
    message.GetReflection()->SetUInt64(&message, target, field.value);
  }
}

template <typename T>
void ProtobufSink<T>::Write(const Field<bool>& field) {
  if (const FieldDescriptor* target = Target(message, field.name, FieldDescriptor::CPPTYPE_BOOL)) {
    message.GetReflection()->SetBool(&message, target, field.value);
  }
}

template <typename T>
void ProtobufSink<T>::Write(const Field<std::string>& field) {
  if (const FieldDescriptor* target = Target(message, field.name, FieldDescriptor::CPPTYPE_STRING)) {
    message.GetReflection()->SetString(&message, target, field.value);
  }
}

template class ProtobufSink<CRVN::BI::SessionGenerate>;
template class ProtobufSink<CRVN::BI::BootstrapperSelfPatch>;
template class ProtobufSink<CRVN::BI::BootstrapperInstallReport>;
template class ProtobufSink<CRVN::BI::BootstrapperSession>;
template class ProtobufSink<CRVN::BI::BootstrapperError>;

namespace {
template <typename T>
void RegisterMessage(SinkRegistry& registry, const std::string& name, const std::string& url) {
  registry.Register(name, [url]() -> boost::shared_ptr<Sink> { return boost::make_shared<ProtobufSink<T>>(url); });
}
}  // namespace

void InitializeProtobufSinkRegistry(const std::string& url, const boost::shared_ptr<SinkRegistry>& registry) {
  if (!registry) {
    return;
  }
  RegisterMessage<CRVN::BI::BootstrapperSelfPatch>(*registry, "BootstrapperSelfPatch", url);
  RegisterMessage<CRVN::BI::BootstrapperInstallReport>(*registry, "BootstrapperInstallReport", url);
  RegisterMessage<CRVN::BI::BootstrapperSession>(*registry, "BootstrapperSession", url);
  RegisterMessage<CRVN::BI::BootstrapperError>(*registry, "BootstrapperError", url);
  RegisterMessage<CRVN::BI::SessionGenerate>(*registry, "SessionGenerate", url);
}

}  // namespace cva::analytics
