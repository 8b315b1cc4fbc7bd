#pragma once
// The one exception type of the JSON document model.  Every failure of the
// value model, the reader and the writer is thrown as json::Exception or as
// one of the reader's two subclasses (json/Reader.h); nothing is logged.

#include <stdexcept>
#include <string>

namespace json {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace json
