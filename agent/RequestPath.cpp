/*
 * Checks paths received from the Agent and makes text fit for log lines, one byte at a time.
 */
#include "agent/RequestPath.h"

#include <cstdio>

namespace Agent {

bool IsAgentPath(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    if (path.size() > 1 && path[1] == '/')
        return false;
    // Unsigned, so bytes from 0x80 up do not turn negative and fail the test for control
    // characters.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '\\' || c == '#')
            return false;
    }
    return true;
}

std::string LoggableText(const std::string& text, size_t maxLength) {
    std::string out;
    size_t count = 0;
    for (unsigned char c : text) {
        // Counts input bytes, so an escape counts once though it adds four characters; text of
        // exactly maxLength gets no dots.
        if (count == maxLength) {
            out += "...";
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
        ++count;
    }
    return out;
}

}  // namespace Agent
