#include "src/BootstrapperAnalytics/Logger.h"

#include <exception>

#include "log/Message.h"
#include "src/BootstrapperAnalytics/Analytics.h"

namespace cva::analytics {

Logger::Logger() {
  Analytics* analytics = Analytics::Current();
  if (analytics && analytics->registry) {
    for (const auto& [name, factory] : analytics->registry->Factories()) {
      if (!factory.empty()) {
        sinks.push_back(factory());
      }
    }
  }
}

Logger::~Logger() {
  try {
    Analytics* analytics = Analytics::Current();
    if (analytics) {
      for (const auto& sink : sinks) {
        if (sink) {
          sink->Dispatch(analytics->processor);
        }
      }
    }
    sinks.clear();
  } catch (const std::exception& e) {
    CRVN_LOG(GetLogSource(), crvn::log::kError) << "Analytics event not sent: " << e.what();
  } catch (...) {
    CRVN_LOG(GetLogSource(), crvn::log::kError) << "Analytics event not sent: unknown exception";
  }
}

Logger& Logger::SetSinkType(const std::string& type) {
  Analytics* analytics = Analytics::Current();
  if (!analytics || !analytics->registry) {
    return *this;
  }
  if (!analytics->registry->Find(type)) {
    CRVN_LOG(GetLogSource(), crvn::log::kError)
        << "Unable to set sink type on logger, sink type unknown. type=" << type;
    return *this;
  }
  AddSink(analytics->registry->Create(type));
  return *this;
}

void Logger::AddSink(const boost::shared_ptr<Sink>& sink) {
  Analytics* analytics = Analytics::Current();
  if (usingDefaults) {
    if (analytics) {
      for (const auto& s : sinks) {
        if (s) {
          s->Dispatch(analytics->processor);
        }
      }
    }
    sinks.clear();
    usingDefaults = false;
  }
  if (analytics && sink) {
    sink->SetFlags(analytics->flags);
  }
  sinks.push_back(sink);
}

template <typename F>
Logger& Logger::ForEach(F&& f) {
  for (const auto& sink : sinks) {
    if (sink) {
      f(*sink);
    }
  }
  return *this;
}

Logger& Logger::WriteType(const std::string& type) {
  return ForEach([&](Sink& s) { s.SetType(type); });
}
Logger& Logger::WriteContext(const Context& context) {
  return ForEach([&](Sink& s) { s.WriteContext(context); });
}
Logger& Logger::WriteCustomVariables(const CustomVariables& variables) {
  return ForEach([&](Sink& s) { s.WriteCustomVariables(variables); });
}
Logger& Logger::WriteInt32(const Field<int32_t>& field) {
  return ForEach([&](Sink& s) { s.Write(field); });
}
Logger& Logger::WriteUInt64(const Field<uint64_t>& field) {
  return ForEach([&](Sink& s) { s.Write(field); });
}
Logger& Logger::WriteBool(const Field<bool>& field) {
  return ForEach([&](Sink& s) { s.Write(field); });
}
Logger& Logger::WriteString(const Field<std::string>& field) {
  return ForEach([&](Sink& s) { s.Write(field); });
}

}  // namespace cva::analytics
