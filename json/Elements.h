#pragma once
// The in-memory JSON document: one value type, json::UnknownElement, that holds
// a value of any of the six kinds (object, array, number, string, boolean,
// null), the kind types themselves and casts that verify the kind.
//
// Nothing here blocks.  Errors come back as json::Exception: a const cast to
// the wrong kind ("Bad cast") and a member name inserted twice ("Object member
// already exists: " + name).  Allocation failures propagate as std::bad_alloc
// and leave the value unchanged.  Values are not thread-safe; a document may
// be read from several threads as long as none changes it.

#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <type_traits>
#include <utility>

#include "json/Exception.h"
#include "json/Visitor.h"

namespace json {

// Wraps one plain value (double, bool, std::string); converts to and from it
// and compares by the value's own equality (so a NaN number equals nothing).
template <typename ValueTypeT>
class TrivialType_T {
public:
    TrivialType_T() : m_tValue() {}
    TrivialType_T(const ValueTypeT& value) : m_tValue(value) {}        // NOLINT: implicit by design
    TrivialType_T(ValueTypeT&& value) : m_tValue(std::move(value)) {}  // NOLINT

    operator ValueTypeT&() { return m_tValue; }              // NOLINT
    operator const ValueTypeT&() const { return m_tValue; }  // NOLINT

    ValueTypeT& Value() { return m_tValue; }
    const ValueTypeT& Value() const { return m_tValue; }

    bool operator==(const TrivialType_T& other) const { return m_tValue == other.m_tValue; }

private:
    ValueTypeT m_tValue;
};

class Null {
public:
    bool operator==(const Null&) const { return true; }
};

class UnknownElement {
public:
    class Imp;
    template <typename ElementTypeT>
    class Imp_T;
    class CastVisitor;
    class ConstCastVisitor;
    template <typename ElementTypeT>
    class CastVisitor_T;
    template <typename ElementTypeT>
    class ConstCastVisitor_T;

    // A default element holds null.
    UnknownElement() noexcept;
    UnknownElement(const UnknownElement& other);
    // Leaves `other` holding null.
    UnknownElement(UnknownElement&& other) noexcept;
    UnknownElement(const Object& object);    // NOLINT: implicit by design
    UnknownElement(Object&& object);         // NOLINT
    UnknownElement(const Array& array);      // NOLINT
    UnknownElement(Array&& array);           // NOLINT
    UnknownElement(const Number& number);    // NOLINT
    UnknownElement(const Boolean& boolean);  // NOLINT
    UnknownElement(const String& string);    // NOLINT
    UnknownElement(String&& string);         // NOLINT
    UnknownElement(const Null& null);        // NOLINT
    ~UnknownElement();

    UnknownElement& operator=(const UnknownElement& other);
    UnknownElement& operator=(UnknownElement&& other) noexcept;

    // The held value as kind ElementTypeT (Object, Array, String, Number,
    // Boolean).  Throws json::Exception("Bad cast") when the element holds
    // another kind; the element is unchanged.
    template <typename ElementTypeT>
    const ElementTypeT& CastTo() const;

    // The held value as kind ElementTypeT (any of the six).  When the element
    // holds another kind, that value is discarded first and replaced by the
    // kind's default (empty object/array/string, 0, false, null).  Never
    // throws for a kind mismatch.
    template <typename ElementTypeT>
    ElementTypeT& ConvertTo();

    void Accept(ConstVisitor& visitor) const;
    void Accept(Visitor& visitor);

    bool operator==(const UnknownElement& other) const;

private:
    static Imp* NullImp() noexcept;
    void Reset(Imp* imp) noexcept;

    Imp* m_pImp;  // never null; the shared null implementation when holding null
};

class Object {
public:
    struct Member {
        Member() = default;
        explicit Member(std::string nameIn, UnknownElement elementIn = UnknownElement())
            : name(std::move(nameIn)), element(std::move(elementIn)) {}

        bool operator==(const Member& other) const { return name == other.name && element == other.element; }

        std::string name;
        UnknownElement element;
    };

    using Members = std::list<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    Object() = default;
    Object(const Object& other) = default;
    Object(Object&& other) noexcept = default;
    Object& operator=(const Object& other) = default;
    Object& operator=(Object&& other) noexcept = default;
    ~Object() = default;

    iterator Begin() { return m_Members.begin(); }
    iterator End() { return m_Members.end(); }
    const_iterator Begin() const { return m_Members.begin(); }
    const_iterator End() const { return m_Members.end(); }
    iterator begin() { return m_Members.begin(); }
    iterator end() { return m_Members.end(); }
    const_iterator begin() const { return m_Members.begin(); }
    const_iterator end() const { return m_Members.end(); }

    size_t Size() const { return m_Members.size(); }
    bool Empty() const { return m_Members.empty(); }

    // The first member with exactly this name, or End().  Never adds anything.
    iterator Find(const std::string& name);
    const_iterator Find(const std::string& name) const;

    // Inserts a copy of `member` before `where` and returns its position.
    // Throws json::Exception("Object member already exists: " + name) when a
    // member of that name exists; the object is then unchanged.
    iterator Insert(const Member& member, iterator where);
    iterator Insert(const Member& member);

    // The element of the first member named `name`; when there is none, a
    // member holding null is appended and its element returned.
    UnknownElement& operator[](const std::string& name);

    bool operator==(const Object& other) const { return m_Members == other.m_Members; }

private:
    friend class Reader;  // appends members in place while it parses

    Members m_Members;
};

class Array {
public:
    using Elements = std::deque<UnknownElement>;
    using iterator = Elements::iterator;
    using const_iterator = Elements::const_iterator;

    iterator Begin() { return m_Elements.begin(); }
    iterator End() { return m_Elements.end(); }
    const_iterator Begin() const { return m_Elements.begin(); }
    const_iterator End() const { return m_Elements.end(); }
    iterator begin() { return m_Elements.begin(); }
    iterator end() { return m_Elements.end(); }
    const_iterator begin() const { return m_Elements.begin(); }
    const_iterator end() const { return m_Elements.end(); }

    size_t Size() const { return m_Elements.size(); }
    bool Empty() const { return m_Elements.empty(); }

    // Inserts a copy of `element` before `where` (at the end without one).
    iterator Insert(const UnknownElement& element, iterator where) { return m_Elements.insert(where, element); }
    iterator Insert(const UnknownElement& element) { return m_Elements.insert(m_Elements.end(), element); }

    bool operator==(const Array& other) const { return m_Elements == other.m_Elements; }

private:
    friend class Reader;  // appends elements in place while it parses

    Elements m_Elements;
};

// ---------------------------------------------------------------------------
// Implementation objects and cast visitors.

class UnknownElement::Imp {
public:
    constexpr Imp() = default;
    virtual ~Imp() = default;
    virtual Imp* Clone() const = 0;
    virtual bool Compare(const Imp& other) const = 0;
    virtual void Accept(ConstVisitor& visitor) const = 0;
    virtual void Accept(Visitor& visitor) = 0;

protected:
    Imp(const Imp&) = default;
    Imp& operator=(const Imp&) = default;
};

class UnknownElement::CastVisitor : public Visitor {
public:
    void Visit(Array&) override {}
    void Visit(Object&) override {}
    void Visit(Number&) override {}
    void Visit(String&) override {}
    void Visit(Boolean&) override {}
    void Visit(Null&) override {}
};

class UnknownElement::ConstCastVisitor : public ConstVisitor {
public:
    void Visit(const Array&) override {}
    void Visit(const Object&) override {}
    void Visit(const Number&) override {}
    void Visit(const String&) override {}
    void Visit(const Boolean&) override {}
    void Visit(const Null&) override {}
};

// Records the address of the visited value when it is of kind ElementTypeT;
// m_pElement stays null for every other kind.
template <typename ElementTypeT>
class UnknownElement::CastVisitor_T : public CastVisitor {
public:
    using CastVisitor::Visit;
    void Visit(ElementTypeT& element) override { m_pElement = &element; }

    ElementTypeT* m_pElement = nullptr;
};

template <typename ElementTypeT>
class UnknownElement::ConstCastVisitor_T : public ConstCastVisitor {
public:
    using ConstCastVisitor::Visit;
    void Visit(const ElementTypeT& element) override { m_pElement = &element; }

    const ElementTypeT* m_pElement = nullptr;
};

template <typename ElementTypeT>
class UnknownElement::Imp_T : public Imp {
public:
    constexpr Imp_T() = default;
    explicit Imp_T(const ElementTypeT& element) : m_Element(element) {}
    explicit Imp_T(ElementTypeT&& element) : m_Element(std::move(element)) {}

    Imp* Clone() const override {
        if constexpr (std::is_same_v<ElementTypeT, Null>) {
            return NullImp();  // null has no state: every null element shares one
        } else {
            return new Imp_T(m_Element);
        }
    }

    bool Compare(const Imp& other) const override {
        ConstCastVisitor_T<ElementTypeT> castVisitor;
        other.Accept(castVisitor);
        return castVisitor.m_pElement != nullptr && m_Element == *castVisitor.m_pElement;
    }

    void Accept(ConstVisitor& visitor) const override { visitor.Visit(m_Element); }
    void Accept(Visitor& visitor) override { visitor.Visit(m_Element); }

private:
    ElementTypeT m_Element;
};

inline UnknownElement::Imp* UnknownElement::NullImp() noexcept {
    // Stateless and never changed: visiting it hands out a Null& that
    // nobody can write to.
    static Imp_T<Null> s_nullImp;
    return &s_nullImp;
}

inline void UnknownElement::Reset(Imp* imp) noexcept {
    if (m_pImp != NullImp()) {
        delete m_pImp;
    }
    m_pImp = imp;
}

inline UnknownElement::UnknownElement() noexcept : m_pImp(NullImp()) {}
inline UnknownElement::UnknownElement(const UnknownElement& other) : m_pImp(other.m_pImp->Clone()) {}
inline UnknownElement::UnknownElement(UnknownElement&& other) noexcept : m_pImp(other.m_pImp) {
    other.m_pImp = NullImp();
}
inline UnknownElement::UnknownElement(const Object& object) : m_pImp(new Imp_T<Object>(object)) {}
inline UnknownElement::UnknownElement(Object&& object) : m_pImp(new Imp_T<Object>(std::move(object))) {}
inline UnknownElement::UnknownElement(const Array& array) : m_pImp(new Imp_T<Array>(array)) {}
inline UnknownElement::UnknownElement(Array&& array) : m_pImp(new Imp_T<Array>(std::move(array))) {}
inline UnknownElement::UnknownElement(const Number& number) : m_pImp(new Imp_T<Number>(number)) {}
inline UnknownElement::UnknownElement(const Boolean& boolean) : m_pImp(new Imp_T<Boolean>(boolean)) {}
inline UnknownElement::UnknownElement(const String& string) : m_pImp(new Imp_T<String>(string)) {}
inline UnknownElement::UnknownElement(String&& string) : m_pImp(new Imp_T<String>(std::move(string))) {}
inline UnknownElement::UnknownElement(const Null&) : m_pImp(NullImp()) {}
inline UnknownElement::~UnknownElement() { Reset(nullptr); }

inline UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    if (this != &other) {
        Imp* copy = other.m_pImp->Clone();  // may throw: leave this element unchanged
        Reset(copy);
    }
    return *this;
}

inline UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
    std::swap(m_pImp, other.m_pImp);
    return *this;
}

template <typename ElementTypeT>
const ElementTypeT& UnknownElement::CastTo() const {
    ConstCastVisitor_T<ElementTypeT> castVisitor;
    static_cast<const Imp*>(m_pImp)->Accept(castVisitor);
    if (castVisitor.m_pElement == nullptr) {
        throw Exception("Bad cast");
    }
    return *castVisitor.m_pElement;
}

template <typename ElementTypeT>
ElementTypeT& UnknownElement::ConvertTo() {
    CastVisitor_T<ElementTypeT> castVisitor;
    m_pImp->Accept(castVisitor);
    if (castVisitor.m_pElement == nullptr) {
        // Another kind: replace it by this kind's default value.
        if constexpr (std::is_same_v<ElementTypeT, Null>) {
            Reset(NullImp());
        } else {
            Reset(new Imp_T<ElementTypeT>());
        }
        m_pImp->Accept(castVisitor);
    }
    return *castVisitor.m_pElement;
}

inline void UnknownElement::Accept(ConstVisitor& visitor) const { static_cast<const Imp*>(m_pImp)->Accept(visitor); }
inline void UnknownElement::Accept(Visitor& visitor) { m_pImp->Accept(visitor); }

inline bool UnknownElement::operator==(const UnknownElement& other) const { return m_pImp->Compare(*other.m_pImp); }

// ---------------------------------------------------------------------------
// Trying a kind without exceptions.

// The element's value when it is of kind ElementTypeT; null for any other
// kind.  Never throws.
template <typename ElementTypeT>
const ElementTypeT* As(const UnknownElement& element) {
    UnknownElement::ConstCastVisitor_T<ElementTypeT> castVisitor;
    element.Accept(castVisitor);
    return castVisitor.m_pElement;
}

// The value of the first member named `name` when it is of kind
// ElementTypeT; null when there is no such member or it is of another kind.
// Never throws and never adds a member.
template <typename ElementTypeT>
const ElementTypeT* FindAs(const Object& object, const std::string& name) {
    const Object::const_iterator member = object.Find(name);
    return member == object.End() ? nullptr : As<ElementTypeT>(member->element);
}

}  // namespace json
