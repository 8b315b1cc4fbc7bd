/*
 * Turns JSON text into the members of an Object in two passes. Scanner walks the text once,
 * keeping a running line, column and offset, and produces the complete vector of tokens, each
 * owning its text. Parser then moves a cursor over that vector by recursive descent, filling
 * elements in place and moving strings out of the tokens. Since the first pass ends before the
 * second starts, a scan error leaves the target object untouched, while a parse error can leave it
 * partly filled.
 */
#include "json/Reader.h"

#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace json {
namespace {

using Location = Reader::Location;
using Token = Reader::Token;
using TokenType = Reader::TokenType;

// Whitespace as the C library classifies it in the POSIX locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The characters a number token is made of.  NUL belongs to them, so a NUL
// byte inside a number stays in its text and the parser rejects it.
bool IsNumberChar(char c) {
    // Signs, points and exponent letters are accepted in any order, so 1-2 becomes one token that
    // ConvertNumber refuses, not two numbers side by side.
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+' || c == '\0';
}

// Converts a number token as strtod would in the "C" locale, whatever locale
// the process or thread has set (a comma-decimal locale would otherwise stop
// at the point).  Returns false when the text is not a number through to its
// end.
bool ConvertNumber(const std::string& text, double& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    // from_chars stops at the first character that does not fit: for 1.2.3 that is the second
    // point, so ptr falls short of last. A well-formed number that is merely out of range has ptr
    // at its end and passes this test.
    if (ec == std::errc::invalid_argument || ptr != last) {
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as what strtod makes of
        // it: ask strtod itself, under a "C" locale for this thread only.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        locale_t previous = uselocale(cLocale);
        char* stop = nullptr;
        // from_chars leaves value unset when the number is out of range, so strtod has to supply
        // it: 1e999 gives infinity. The thread's former locale is put back straight afterwards.
        value = std::strtod(first, &stop);
        uselocale(previous);
    }
    return true;
}

// Holds only a reference to the text, which must outlive the scanner. Scan runs on to the end of
// the text, so one scanner serves for one pass.
class Scanner {
public:
    explicit Scanner(const std::string& text) : m_text(text) {}

    // Each round skips whitespace and picks the token type from one character of lookahead. The
    // text {"a":1} gives five tokens: {, a, :, 1 and }. A blank text gives none, which the parser
    // then reports as an unexpected end.
    std::vector<Token> Scan() {
        std::vector<Token> tokens;
        for (;;) {
            while (!AtEnd() && IsSpace(Peek())) {
                Consume();
            }
            if (AtEnd()) {
                return tokens;
            }
            Token token;
            token.locBegin = m_loc;
            const char c = Peek();
            switch (c) {
                case '{': Single(token, TokenType::ObjectBegin); break;
                case '}': Single(token, TokenType::ObjectEnd); break;
                case '[': Single(token, TokenType::ArrayBegin); break;
                case ']': Single(token, TokenType::ArrayEnd); break;
                case ',': Single(token, TokenType::NextElement); break;
                case ':': Single(token, TokenType::MemberAssign); break;
                case '"':
                    token.nType = TokenType::String;
                    ScanString(token.sValue);
                    break;
                case 't':
                    token.nType = TokenType::Boolean;
                    ScanWord("true", token.sValue);
                    break;
                case 'f':
                    token.nType = TokenType::Boolean;
                    ScanWord("false", token.sValue);
                    break;
                case 'n':
                    token.nType = TokenType::Null;
                    ScanWord("null", token.sValue);
                    break;
                default:
                    // A plus sign or a point may occur inside a number but cannot open one.
                    if (c == '-' || (c >= '0' && c <= '9')) {
                        token.nType = TokenType::Number;
                        ScanNumber(token.sValue);
                        break;
                    }
                    // The character has not been consumed, so the location points at it. A wrong
                    // letter in a word or a bad escape is reported after it was consumed, so those
                    // locations lie one past it.
                    throw Reader::ScanException(std::string("Unexpected character in stream: ") + c, m_loc);
            }
            // Taken after the token was consumed, so it is one past the last byte: true at offset
            // 5 has locBegin 5 and locEnd 9.
            token.locEnd = m_loc;
            tokens.push_back(std::move(token));
        }
    }

private:
    bool AtEnd() const { return m_pos >= m_text.size(); }
    // Neither Peek nor Consume checks bounds; callers make sure first that a character is left.
    char Peek() const { return m_text[m_pos]; }

    // The one place where a line feed is counted. A byte that may be a line feed has to pass
    // through here and not through Advance.
    char Consume() {
        const char c = m_text[m_pos++];
        if (c == '\n') {
            ++m_loc.m_nLine;
            m_loc.m_nColumn = 0;
        } else {
            ++m_loc.m_nColumn;
        }
        ++m_loc.m_nOffset;
        return c;
    }

    // Consumes `count` bytes known to hold no line feed.
    void Advance(size_t count) {
        // The line number is left alone, so a line feed within the span would shift every later
        // location. ScanNumber and ScanString both end their runs before one.
        m_pos += count;
        m_loc.m_nColumn += static_cast<uint32_t>(count);
        m_loc.m_nOffset += static_cast<uint32_t>(count);
    }

    void Single(Token& token, TokenType type) {
        token.nType = type;
        token.sValue.assign(1, Consume());
    }

    // Checks the letters of the word but not what follows it: truex yields a Boolean token here,
    // and the x fails in the next round of Scan.
    void ScanWord(const char* expected, std::string& out) {
        for (const char* p = expected; *p != '\0'; ++p) {
            if (AtEnd() || Consume() != *p) {
                throw Reader::ScanException(std::string("Expected string: ") + expected, m_loc);
            }
        }
        out = expected;
    }

    // Scan has already seen a minus sign or a digit, so the token is never empty. Its syntax is
    // not checked here: a lone minus sign passes and becomes a parse error later.
    void ScanNumber(std::string& out) {
        size_t end = m_pos;
        while (end < m_text.size() && IsNumberChar(m_text[end])) {
            ++end;
        }
        out.assign(m_text, m_pos, end - m_pos);
        Advance(end - m_pos);
    }

    // Stores the decoded value without its quotes. Runs of plain bytes alternate with single
    // special ones, and each continue goes back to the loop test: ab\tc is the run ab, one tab,
    // then the run c.
    void ScanString(std::string& out) {
        Consume();  // the opening quote
        while (!AtEnd() && Peek() != '"') {
            // Copy the run of plain bytes in one go.
            size_t end = m_pos;
            while (end < m_text.size()) {
                const char b = m_text[end];
                if (b == '"' || b == '\\' || b == '\n') {
                    break;
                }
                ++end;
            }
            if (end > m_pos) {
                out.append(m_text, m_pos, end - m_pos);
                Advance(end - m_pos);
                continue;
            }
            // The run was empty and the loop test ruled out a quote, so this byte is a backslash
            // or a line feed.
            const char c = Consume();
            if (c != '\\') {
                out.push_back(c);  // a raw line feed stays in the value
                continue;
            }
            if (AtEnd()) {
                out.push_back(c);  // a trailing backslash; the missing quote is reported below
                continue;
            }
            const char escaped = Consume();
            switch (escaped) {
                case '"': out.push_back('"'); break;
                case '/': out.push_back('/'); break;
                case '\\': out.push_back('\\'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default:
                    throw Reader::ScanException(
                        std::string("Unrecognized escape sequence found in string: \\") + escaped, m_loc);
            }
        }
        // The loop stops at a quote or at the end of the text, so this is a string that was never
        // closed, and the location is the end of the text.
        if (AtEnd()) {
            throw Reader::ScanException("Expected string: \"", m_loc);
        }
        Consume();  // the closing quote
    }

    const std::string& m_text;
    size_t m_pos = 0;
    Location m_loc;
};

}  // namespace

// Works on the caller's token vector, which does not grow during parsing, so references to tokens
// stay valid. Strings are moved out of it, so the vector serves for one parse only.
class Reader::Parser {
public:
    explicit Parser(std::vector<Token>& tokens) : m_tokens(tokens) {}

    // The top-level object counts as depth 1. All tokens must be used up after it, so {} {} fails
    // at the second opening brace.
    void ReadDocument(Object& object) {
        ParseObject(object, 1);
        if (!AtEnd()) {
            const Token& token = m_tokens[m_cursor];
            throw Reader::ParseException("Expected End of token stream; found " + token.sValue, token.locBegin,
                                         token.locEnd);
        }
    }

private:
    bool AtEnd() const { return m_cursor >= m_tokens.size(); }
    bool At(TokenType type) const { return !AtEnd() && m_tokens[m_cursor].nType == type; }

    // Returns a mutable token so that callers can move its text out. The cursor moves on even for
    // a wrong type, but the exception then ends the parse. Past the last token there is no
    // position to report, so both locations are zero.
    Token& Match(TokenType expected) {
        if (AtEnd()) {
            throw Reader::ParseException("Unexpected End of token stream", Location(), Location());
        }
        Token& token = m_tokens[m_cursor++];
        if (token.nType != expected) {
            throw Reader::ParseException("Unexpected token: " + token.sValue, token.locBegin, token.locEnd);
        }
        return token;
    }

    // Objects and arrays are parsed by recursion, so their depth is bounded.
    static void CheckDepth(uint32_t depth, const Token& token) {
        // Depth 512 passes and 513 throws. The check comes before the recursive call, so the call
        // stack never goes deeper than the limit.
        if (depth > Reader::kMaxDepth) {
            throw Reader::ParseException(
                "Nesting too deep: more than " + std::to_string(Reader::kMaxDepth) + " levels of objects and arrays",
                token.locBegin, token.locEnd);
        }
    }

    void ParseObject(Object& object, uint32_t depth) {
        Match(TokenType::ObjectBegin);
        // The end of the tokens is sent through Match too, so a lone opening brace gets the
        // unexpected-end error.
        if (AtEnd() || At(TokenType::ObjectEnd)) {
            Match(TokenType::ObjectEnd);
            return;
        }
        MemberIndex index(object);
        for (;;) {
            // A comma leads back here and demands another name, so {"a":1,} fails at the closing
            // brace.
            Token& nameToken = Match(TokenType::String);
            const Location nameBegin = nameToken.locBegin;
            const Location nameEnd = nameToken.locEnd;
            Match(TokenType::MemberAssign);
            // Has to come before the member is added, or the name would be found as its own
            // duplicate.
            if (index.Contains(nameToken.sValue)) {
                // The value's own errors come first, as they stand earlier in
                // the text; the object keeps its names unique.
                UnknownElement discarded;
                ParseElement(discarded, depth);
                throw Reader::ParseException("Duplicate object member token: " + nameToken.sValue, nameBegin, nameEnd);
            }
            // The member joins the object before its value is parsed, so a failing value leaves
            // the name behind with an unfinished element. The token's text is moved from here on;
            // use member.name instead.
            Object::Member& member = object.m_Members.emplace_back(std::move(nameToken.sValue));
            index.Add(member.name);
            ParseElement(member.element, depth);
            if (At(TokenType::NextElement)) {
                Match(TokenType::NextElement);
                continue;
            }
            Match(TokenType::ObjectEnd);
            return;
        }
    }

    // Fills the element from the token at the cursor. The depth passed in is that of the container
    // holding the element, so a nested container is checked and parsed at depth + 1, while plain
    // values add no level.
    void ParseElement(UnknownElement& element, uint32_t depth) {
        if (AtEnd()) {
            throw Reader::ParseException("Unexpected end of token stream", Location(), Location());
        }
        Token& token = m_tokens[m_cursor];
        switch (token.nType) {
            case TokenType::ObjectBegin:
                CheckDepth(depth + 1, token);
                ParseObject(element.ConvertTo<Object>(), depth + 1);
                return;
            case TokenType::ArrayBegin: {
                CheckDepth(depth + 1, token);
                Array& array = element.ConvertTo<Array>();
                Match(TokenType::ArrayBegin);
                if (!AtEnd() && !At(TokenType::ArrayEnd)) {
                    for (;;) {
                        // The item is appended first and parsed in place. Deeper calls add only to
                        // the item's own containers, so the reference holds until the item is
                        // done. In [1,] the comma leads back here and the closing bracket is
                        // refused as an element.
                        UnknownElement& item = array.m_Elements.emplace_back();
                        ParseElement(item, depth + 1);
                        if (!At(TokenType::NextElement)) {
                            break;
                        }
                        Match(TokenType::NextElement);
                    }
                }
                Match(TokenType::ArrayEnd);
                return;
            }
            case TokenType::String:
                element.ConvertTo<String>().Value() = std::move(Match(TokenType::String).sValue);
                return;
            case TokenType::Number: {
                Number& number = element.ConvertTo<Number>();
                const Token& numberToken = Match(TokenType::Number);
                if (!ConvertNumber(numberToken.sValue, number.Value())) {
                    throw Reader::ParseException("Unexpected character in NUMBER token: " + numberToken.sValue,
                                                 numberToken.locBegin, numberToken.locEnd);
                }
                return;
            }
            case TokenType::Boolean:
                // ScanWord stores either true or false, so any text but true means false.
                element.ConvertTo<Boolean>().Value() = Match(TokenType::Boolean).sValue == "true";
                return;
            case TokenType::Null:
                element.ConvertTo<Null>();
                Match(TokenType::Null);
                return;
            default: throw Reader::ParseException("Unexpected token: " + token.sValue, token.locBegin, token.locEnd);
        }
    }

    // Duplicate names are found by a linear search while the object is
    // small and through a hash set once it grows, so a large object does not
    // cost quadratic time.
    class MemberIndex {
    public:
        explicit MemberIndex(const Object& object) : m_object(object) {}

        // With fewer than 16 members the object itself is searched. The first call at 16 copies
        // all names into the set, and Add keeps it in step from then on: the lookup for a 17th
        // name builds a set of 16, and Add makes it 17.
        bool Contains(const std::string& name) {
            if (m_object.Size() < kLinearLimit) {
                return m_object.Find(name) != m_object.End();
            }
            if (m_names.empty()) {
                for (const Object::Member& member : m_object) {
                    m_names.insert(member.name);
                }
            }
            return m_names.count(name) != 0;
        }

        void Add(const std::string& name) {
            // An empty set means the linear search is still in use. Inserting now would make
            // Contains skip the initial fill and miss the names added earlier.
            if (!m_names.empty()) {
                m_names.insert(name);  // list nodes never move: the view stays valid
            }
        }

    private:
        static constexpr size_t kLinearLimit = 16;
        const Object& m_object;
        std::unordered_set<std::string_view> m_names;
    };

    std::vector<Token>& m_tokens;
    size_t m_cursor = 0;
};

void Reader::Read(Object& object, const std::string& text) {
    // The vector is held here because Parser only refers to it.
    std::vector<Token> tokens = Scanner(text).Scan();  // every scan error comes before any parse error
    Parser(tokens).ReadDocument(object);
}

}  // namespace json
