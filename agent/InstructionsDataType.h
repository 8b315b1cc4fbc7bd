#pragma once
// Which field of an operation a text given by the manager fills: the
// install instructions (a URL) or the register data (a JSON object text).
// Stable values.

#include <cstdint>

namespace Agent {

enum InstructionsDataType : int32_t {
    INSTRUCTIONS_URL = 0,
    REGISTER_DATA = 1,
};

}  // namespace Agent
