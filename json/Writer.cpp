/*
 * Renders a document by double dispatch: Accept on an element calls back the Visit for its kind,
 * and the Visits for objects and arrays pass their items through WriteBlock, which leads to Accept
 * again. All of them append to one string, and the shared depth counter sets the indentation.
 */
#include "json/Writer.h"

#include <charconv>
#include <cmath>

namespace json {

void Writer::Write(const Object& document, std::string& out) {
    Writer writer(out);
    writer.Visit(document);
}

void Writer::Indent() { m_pOut->append(m_nDepth, '\t'); }

template <typename Iterator, typename WriteItem>
void Writer::WriteBlock(Iterator begin, Iterator end, char open, char close, WriteItem writeItem) {
    m_pOut->push_back(open);
    if (begin == end) {
        m_pOut->push_back(close);
        return;
    }
    m_pOut->push_back('\n');
    ++m_nDepth;
    for (auto it = begin; it != end;) {
        Indent();
        writeItem(*it);
        // Advanced before the separator is chosen, so the last item gets no comma.
        ++it;
        m_pOut->append(it != end ? ",\n" : "\n");
    }
    // Lowered before indenting, so the closing bracket lines up with the line that opened the
    // block.
    --m_nDepth;
    Indent();
    m_pOut->push_back(close);
}

void Writer::Visit(const Object& object) {
    WriteBlock(object.Begin(), object.End(), '{', '}', [this](const auto& member) {
        WriteString(member.name);
        m_pOut->append(" : ");
        member.element.Accept(*this);
    });
}

void Writer::Visit(const Array& array) {
    WriteBlock(array.Begin(), array.End(), '[', ']', [this](const auto& element) { element.Accept(*this); });
}

void Writer::Visit(const Number& number) {
    const double value = number.Value();
    if (!std::isfinite(value)) {
        // JSON has no NaN or infinity, and the reader would reject the C
        // library's "nan" and "inf": write null, as JSON.stringify does.
        m_pOut->append("null");
        return;
    }
    // The same text as "%f" in the "C" locale, for any magnitude: the
    // largest double has 309 integer digits, plus sign, point and six decimals.
    char buffer[400];
    // At most 317 characters are needed, so the conversion cannot run out of room. The result has
    // no terminating NUL, hence the append up to result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    m_pOut->append(buffer, result.ptr);
}

void Writer::Visit(const String& string) { WriteString(string.Value()); }

void Writer::Visit(const Boolean& boolean) { m_pOut->append(boolean.Value() ? "true" : "false"); }

void Writer::Visit(const Null&) { m_pOut->append("null"); }

// Copies unescaped stretches whole: for a"b it appends a, then the escaped quote, then b.
void Writer::WriteString(const std::string& text) {
    std::string& out = *m_pOut;
    out.push_back('"');
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char replacement;
        switch (text[i]) {
            case '\b': replacement = 'b'; break;
            case '\t': replacement = 't'; break;
            case '\n': replacement = 'n'; break;
            case '\f': replacement = 'f'; break;
            case '\r': replacement = 'r'; break;
            case '"': replacement = '"'; break;
            case '\\': replacement = '\\'; break;
            default: continue;
        }
        out.append(text, runStart, i - runStart);
        out.push_back('\\');
        out.push_back(replacement);
        runStart = i + 1;
    }
    // runStart may equal the size after a final escape; append then adds nothing.
    out.append(text, runStart, std::string::npos);
    out.push_back('"');
}

}  // namespace json
