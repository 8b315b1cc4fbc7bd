#pragma once
// Writes a json::Object as indented JSON text.
//
// The layout is fixed: one member or element per line, one tab per level of
// depth, `"name" : value`, "{}" and "[]" for empty containers, numbers in
// fixed-point notation with six decimals whatever the process locale, and no
// line break after the outermost brace.  Strings escape only backspace, tab,
// line feed, form feed, carriage return, the double quote and the backslash;
// every other byte is written as it is.  The text reads back with
// json::Reader.
//
// The writer never fails (beyond std::bad_alloc) and does not block; it only
// appends to the caller's string.

#include <cstdint>
#include <string>

#include "json/Elements.h"
#include "json/Visitor.h"

namespace json {

class Writer : public ConstVisitor {
public:
    // Appends `document` to `out`; callers that want a fresh text empty it first.
    static void Write(const Object& document, std::string& out);

    explicit Writer(std::string& out) : m_pOut(&out) {}

    void Visit(const Array& array) override;
    void Visit(const Object& object) override;
    void Visit(const Number& number) override;
    void Visit(const String& string) override;
    void Visit(const Boolean& boolean) override;
    void Visit(const Null& null) override;

private:
    void Indent();
    void WriteString(const std::string& text);
    // An object or array: `open`, one indented line per item (writeItem
    // writes the item), `close` on a line of its own; empty, open and close.
    template <typename Iterator, typename WriteItem>
    void WriteBlock(Iterator begin, Iterator end, char open, char close, WriteItem writeItem);

    std::string* m_pOut;
    uint32_t m_nDepth = 0;
};

}  // namespace json
