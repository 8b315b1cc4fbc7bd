#pragma once
// The event sink interface that every collector protocol implements, and the
// values it receives: flags, named typed fields, the analytics context and
// custom variables.
//
// A sink belongs to the logger that created it and is used by one thread.
// Dispatch only builds a request and posts a job to the request processor;
// it never blocks on the network and never throws.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace cva::analytics {

class RequestProcessor;

struct SinkFlags {
  bool enabled = true;        // the sink may send its event when dispatched
  bool logPackets = false;    // log the text form of each sent packet
  bool logResponses = false;  // attach a callback that logs each response
};

// One named value of an event.  A sink recognises a field by its name and
// ignores names it does not handle.
template <typename T>
struct Field {
  std::string name;
  T value;
};

// The analytics context every event carries.
struct Context {
  bool igr_mode = false;
  int32_t screen_width = 0;
  int32_t screen_height = 0;
  uint64_t session_id = 0;
  uint64_t crvn_account_id = 0;
  uint64_t rngseed = 0;
  std::string version;
  std::string locale;
  std::string region;
  std::string client_id;
};

// "{session_id:7, crvn_account_id:0, ..., screen_height:600}".
std::ostream& PrintContext(std::ostream& out, const Context& context);

struct CustomVariable {
  int32_t index = 0;
  std::string name;
  int32_t scope = 0;
  std::string value;
};

struct CustomVariables {
  std::string name;
  std::vector<CustomVariable> variables;
};

class Sink {
 public:
  virtual ~Sink() = default;

  virtual void SetFlags(const SinkFlags& flags) = 0;
  // Names the event: a message name (BI) or a hit type (GA).
  virtual void SetType(const std::string& type) = 0;
  virtual void Write(const Field<int32_t>& field) = 0;
  virtual void Write(const Field<int64_t>& field) = 0;
  virtual void Write(const Field<uint32_t>& field) = 0;
  virtual void Write(const Field<uint64_t>& field) = 0;
  virtual void Write(const Field<float>& field) = 0;
  virtual void Write(const Field<double>& field) = 0;
  virtual void Write(const Field<bool>& field) = 0;
  virtual void Write(const Field<std::string>& field) = 0;
  virtual void WriteCustomVariables(const CustomVariables& variables) {}
  virtual void WriteContext(const Context& context) = 0;
  // Posts what has been collected to the processor; must not throw.
  virtual void Dispatch(RequestProcessor* processor) = 0;

  // Chaining forms: each calls its operation and returns the sink.
  Sink& WithFlags(const SinkFlags& flags) {
    SetFlags(flags);
    return *this;
  }
  Sink& WithType(const std::string& type) {
    SetType(type);
    return *this;
  }
  template <typename T>
  Sink& With(const Field<T>& field) {
    Write(field);
    return *this;
  }
  Sink& WithCustomVariables(const CustomVariables& variables) {
    WriteCustomVariables(variables);
    return *this;
  }
  Sink& WithContext(const Context& context) {
    WriteContext(context);
    return *this;
  }

  // List form: every element is written as a separate field of that name.
  template <typename T>
  Sink& WriteList(const std::string& name, const std::vector<T>& values) {
    for (const T& v : values) {
      Write(Field<T>{name, v});
    }
    return *this;
  }
};

}  // namespace cva::analytics
