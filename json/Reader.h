#pragma once
// Reads JSON text into a json::Object.
//
// The text is cut into tokens first (the scanner), then parsed by recursive
// descent; the top level must be an object.  The reader's dialect: the
// escapes \" \/ \\ \b \f \n \r \t only (no \u), raw control characters kept
// inside strings, numbers as the C library reads them in the "C" locale
// (leading zeros and a trailing point accepted; too large a magnitude reads as
// infinity).  Numbers are read independently of the process locale.
//
// Read blocks only for the CPU time it takes.  Every failure is thrown:
// ScanException from the scanner, ParseException from the parser, both
// json::Exception and both with the position of the fault.  Nesting deeper
// than kMaxDepth objects and arrays is a ParseException, so outside input
// cannot exhaust the stack.

#include <cstdint>
#include <string>

#include "json/Elements.h"
#include "json/Exception.h"

namespace json {

class Reader {
public:
    // Containers (objects and arrays) that may be open at once, the top-level
    // object included.
    static constexpr uint32_t kMaxDepth = 512;

    // Line and column count from 0; a line feed starts a new line.  The
    // offset counts bytes from the start of the text.
    struct Location {
        uint32_t m_nLine = 0;
        uint32_t m_nColumn = 0;
        uint32_t m_nOffset = 0;

        bool operator==(const Location& other) const = default;
    };

    enum class TokenType : uint32_t {
        ObjectBegin = 0,
        ObjectEnd = 1,
        ArrayBegin = 2,
        ArrayEnd = 3,
        NextElement = 4,
        MemberAssign = 5,
        String = 6,
        Number = 7,
        Boolean = 8,
        Null = 9,
    };

    struct Token {
        TokenType nType = TokenType::Null;
        std::string sValue;
        Location locBegin;
        Location locEnd;
    };

    class ScanException : public Exception {
    public:
        ScanException(const std::string& message, const Location& location)
            : Exception(message), m_locError(location) {}

        Location m_locError;
    };

    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const Location& begin, const Location& end)
            : Exception(message), m_locTokenBegin(begin), m_locTokenEnd(end) {}

        Location m_locTokenBegin;
        Location m_locTokenEnd;
    };

    // Reads `text` and appends its members to `object` (callers pass an empty
    // object; a name already there fails as a duplicate).  Throws
    // ScanException or ParseException; `object` may then hold the members
    // read so far.
    static void Read(Object& object, const std::string& text);

private:
    class Parser;  // builds members and elements in place
};

}  // namespace json
