/*
 * Pins down the behaviour of the JSON value model: checked casts, converting access, member lookup
 * and order, equality, copying, moving and visiting. The tests share no state. Several of them
 * loop over OneOfEachKind, which builds a fresh element of every kind, and use CastSucceeds to
 * turn the exception of a failed cast into a bool.
 */
#include "json/Elements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using json::Array;
using json::Boolean;
using json::Null;
using json::Number;
using json::Object;
using json::String;
using json::UnknownElement;

// One element of each kind, with the cast that accepts it.
struct KindCase {
    // Compared with the name of the tried type to get the expected answer, and printed when a
    // check fails.
    const char* kind;
    UnknownElement element;
};

// The values differ from what a fresh conversion gives (2.5 and not 0, true and not false,
// containers with content), so a cast that reset an element would show. The order matters too:
// AcceptCallsTheVisitOfTheKind expects the kinds in this sequence.
std::vector<KindCase> OneOfEachKind() {
    Object object;
    object["x"] = Number(1);
    Array array;
    array.Insert(String("y"));
    return {{"object", object},      {"array", array},           {"number", Number(2.5)},
            {"string", String("s")}, {"boolean", Boolean(true)}, {"null", Null()}};
}

// Also checks the message of the failure. An exception of another type is not caught here and
// fails the calling test.
template <typename T>
bool CastSucceeds(const UnknownElement& element) {
    try {
        element.CastTo<T>();
        return true;
    } catch (const json::Exception& e) {
        EXPECT_STREQ(e.what(), "Bad cast");
        return false;
    }
}

// Tries five casts on each of the six kinds. The null element has to refuse all five, and every
// other kind exactly four.
TEST(ElementsTest, ConstCastsVerifyTheKind) {
    const std::vector<KindCase> kinds = OneOfEachKind();
    for (size_t i = 0; i < kinds.size(); ++i) {
        const KindCase& c = kinds[i];
        const std::string kind = c.kind;
        EXPECT_EQ(CastSucceeds<Object>(c.element), kind == "object") << kind;
        EXPECT_EQ(CastSucceeds<Array>(c.element), kind == "array") << kind;
        EXPECT_EQ(CastSucceeds<Number>(c.element), kind == "number") << kind;
        EXPECT_EQ(CastSucceeds<String>(c.element), kind == "string") << kind;
        EXPECT_EQ(CastSucceeds<Boolean>(c.element), kind == "boolean") << kind;
        // Compared with a newly built element at the same index, which is why the loop counts
        // instead of using a range.
        EXPECT_TRUE(c.element == OneOfEachKind()[i].element) << kind << " changed by a failed cast";
    }
}

// Shows the way to ask for a kind without a throw: the visitor's m_pElement points to the value if
// the kind matches and stays null otherwise.
TEST(ElementsTest, KindTestWithoutException) {
    const UnknownElement element = String("a");
    UnknownElement::ConstCastVisitor_T<String> isString;
    element.Accept(isString);
    UnknownElement::ConstCastVisitor_T<Number> isNumber;
    element.Accept(isNumber);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(isString.m_pElement, nullptr);
    EXPECT_EQ(isString.m_pElement->Value(), "a");
    EXPECT_EQ(isNumber.m_pElement, nullptr);
}

TEST(ElementsTest, DefaultElementIsNull) {
    UnknownElement element;
    EXPECT_TRUE(element == UnknownElement(Null()));
    EXPECT_FALSE(CastSucceeds<Number>(element));
    EXPECT_FALSE(CastSucceeds<Object>(element));
    // Converting from null yields the default value, 0. The reference leads into the element
    // itself, so the 7 assigned through it is what CastTo reads afterwards.
    Number& number = element.ConvertTo<Number>();
    EXPECT_EQ(number.Value(), 0.0);
    number = 7.0;
    EXPECT_EQ(element.CastTo<Number>().Value(), 7.0);
}

// Converting to another kind drops the old value and starts from that kind's default: "text"
// becomes false, then an empty string, and so on. Only a conversion to the kind already held keeps
// the value.
TEST(ElementsTest, MutableConversionDiscardsAnotherKind) {
    UnknownElement element = String("text");
    EXPECT_FALSE(element.ConvertTo<Boolean>().Value());
    EXPECT_EQ(element.ConvertTo<String>().Value(), "");
    element.ConvertTo<String>().Value() = "kept";
    EXPECT_EQ(element.ConvertTo<String>().Value(), "kept");  // same kind: the value stays
    element.ConvertTo<Null>();
    EXPECT_TRUE(element == UnknownElement());
    EXPECT_TRUE(element.ConvertTo<Object>().Empty());
    EXPECT_TRUE(element.ConvertTo<Array>().Empty());
}

TEST(ElementsTest, IndexOperatorAppendsOneNullMember) {
    Object object;
    object["a"] = Number(1);
    // Looking up an absent name through the mutable operator adds it at the end with a null value.
    // A second lookup must return the same element, hence the comparison of addresses below.
    UnknownElement& missing = object["b"];
    EXPECT_TRUE(missing == UnknownElement());
    ASSERT_EQ(object.Size(), 2u);
    EXPECT_EQ(std::next(object.Begin())->name, "b");
    EXPECT_EQ(&object["b"], &missing);
    EXPECT_EQ(object.Size(), 2u);

    const Object& constObject = object;
    EXPECT_EQ(constObject.Find("c"), constObject.End());
    EXPECT_EQ(object.Size(), 2u);  // finding adds nothing
}

TEST(ElementsTest, InsertKeepsOrderAndRejectsDuplicateNames) {
    Object object;
    object.Insert(Object::Member("a"));
    object.Insert(Object::Member("b", Number(2)));
    object.Insert(Object::Member("c"));
    // Caught by hand because the message has to name the member, which EXPECT_THROW would not
    // check.
    try {
        object.Insert(Object::Member("b", String("other")));
        FAIL() << "duplicate name accepted";
    } catch (const json::Exception& e) {
        EXPECT_STREQ(e.what(), "Object member already exists: b");
    }
    std::string order;
    for (const auto& member : object) {
        order += member.name;
    }
    // The refused insert left neither a fourth member nor a changed order, and the next check
    // shows that b still holds its first value, 2.
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(object.Find("b")->element.CastTo<Number>().Value(), 2.0);

    // Insert before a position.
    object.Insert(Object::Member("first"), object.Begin());
    EXPECT_EQ(object.Begin()->name, "first");
}

// As and FindAs answer null, never throw, for another kind, and FindAs
// neither adds a member nor looks past the exact name.
TEST(ElementsTest, TypedLookupsAnswerNullForAnotherKind) {
    // The vector returned by the call lives until the loop ends, so the references to its cases
    // stay valid.
    for (const KindCase& c : OneOfEachKind()) {
        const std::string kind = c.kind;
        EXPECT_EQ(json::As<Object>(c.element) != nullptr, kind == "object") << kind;
        EXPECT_EQ(json::As<Array>(c.element) != nullptr, kind == "array") << kind;
        EXPECT_EQ(json::As<Number>(c.element) != nullptr, kind == "number") << kind;
        EXPECT_EQ(json::As<String>(c.element) != nullptr, kind == "string") << kind;
        EXPECT_EQ(json::As<Boolean>(c.element) != nullptr, kind == "boolean") << kind;
        EXPECT_EQ(json::As<Null>(c.element) != nullptr, kind == "null") << kind;
    }
    Object object;
    object["text"] = String("t");
    object["flag"] = Boolean(true);
    // Lookups go through a const reference, and the size check at the end confirms that the two
    // missing names added nothing.
    const Object& read = object;
    const String* text = json::FindAs<String>(read, "text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Value(), "t");
    EXPECT_EQ(json::FindAs<Number>(read, "text"), nullptr);
    EXPECT_EQ(json::FindAs<String>(read, "Text"), nullptr);
    EXPECT_EQ(json::FindAs<String>(read, "missing"), nullptr);
    ASSERT_NE(json::FindAs<Boolean>(read, "flag"), nullptr);
    EXPECT_TRUE(json::FindAs<Boolean>(read, "flag")->Value());
    EXPECT_EQ(read.Size(), 2u);
}

// Names differing only in case are separate members, and a third spelling finds neither of them.
TEST(ElementsTest, FindTakesTheExactName) {
    Object object;
    object["Name"] = Number(1);
    object["name"] = Number(2);
    EXPECT_EQ(object.Find("name")->element.CastTo<Number>().Value(), 2.0);
    EXPECT_EQ(object.Find("NAME"), object.End());
}

struct EqualityCase {
    const char* what;
    // Functions and not values, so that both sides are built separately for every comparison and
    // share no storage.
    std::function<UnknownElement()> left;
    std::function<UnknownElement()> right;
    bool equal;
};

// Adds the members in the order of the list, which the member-order case depends on. A name given
// twice would keep its first place and take the later value.
Object Members(std::initializer_list<std::pair<const char*, double>> members) {
    Object object;
    for (const auto& [name, value] : members) {
        object[name] = Number(value);
    }
    return object;
}

// Insert without a position appends, so the array has the order of the list.
Array Numbers(std::initializer_list<double> values) {
    Array array;
    for (double v : values) {
        array.Insert(Number(v));
    }
    return array;
}

TEST(ElementsTest, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The two string cases with a NUL byte pass the length 3 explicitly, since a plain literal
    // would end at the NUL and leave just a.
    const EqualityCase cases[] = {
        {"two nulls", [] { return UnknownElement(); }, [] { return UnknownElement(Null()); }, true},
        {"null and false", [] { return UnknownElement(); }, [] { return UnknownElement(Boolean(false)); }, false},
        {"same booleans", [] { return Boolean(true); }, [] { return Boolean(true); }, true},
        {"other booleans", [] { return Boolean(true); }, [] { return Boolean(false); }, false},
        {"same numbers", [] { return Number(1.5); }, [] { return Number(1.5); }, true},
        {"NaN equals nothing", [=] { return Number(nan); }, [=] { return Number(nan); }, false},
        {"number and string", [] { return Number(1); }, [] { return String("1"); }, false},
        {"same strings", [] { return String(std::string("a\0b", 3)); }, [] { return String(std::string("a\0b", 3)); },
         true},
        {"other strings", [] { return String("a"); }, [] { return String("A"); }, false},
        {"equal arrays",
         [] {
             return Numbers({1, 2});
         },
         [] {
             return Numbers({1, 2});
         },
         true},
        {"array order",
         [] {
             return Numbers({1, 2});
         },
         [] {
             return Numbers({2, 1});
         },
         false},
        {"array size", [] { return Numbers({1}); },
         [] {
             // The left array is a prefix of this one, so a comparison that ran over the left
             // side's items alone would call them equal.
             return Numbers({1, 1});
         },
         false},
        {"equal objects",
         [] {
             return Members({{"a", 1}, {"b", 2}});
         },
         [] {
             return Members({{"a", 1}, {"b", 2}});
         },
         true},
        {"member order matters",
         [] {
             return Members({{"a", 1}, {"b", 2}});
         },
         [] {
             // The same two members as on the left in reverse order: objects are compared as
             // sequences, not as sets.
             return Members({{"b", 2}, {"a", 1}});
         },
         false},
        {"member value",
         [] {
             return Members({{"a", 1}});
         },
         [] {
             return Members({{"a", 2}});
         },
         false},
        {"member name",
         [] {
             return Members({{"a", 1}});
         },
         [] {
             return Members({{"b", 1}});
         },
         false},
        {"member count",
         [] {
             return Members({{"a", 1}});
         },
         [] {
             // Begins with the only member of the left side, so the sizes have to be compared as
             // well.
             return Members({{"a", 1}, {"b", 1}});
         },
         false},
        {"empty object and array", [] { return Object(); }, [] { return Array(); }, false},
    };
    for (const EqualityCase& c : cases) {
        EXPECT_EQ(c.left() == c.right(), c.equal) << c.what;
        // Swapping the sides catches a comparison that looks at one operand's length or kind only.
        EXPECT_EQ(c.right() == c.left(), c.equal) << c.what << " (reversed)";
    }
}

TEST(ElementsTest, CopiesAreDeep) {
    Object original;
    // Indexing creates a null member, and ConvertTo turns it into an empty array in place, so
    // nested values can be built in one expression.
    original["list"].ConvertTo<Array>().Insert(Number(1));
    original["inner"].ConvertTo<Object>()["x"] = String("a");

    Object copy = original;
    EXPECT_TRUE(copy == original);
    // The copy is changed in a nested array, in a nested object and at the top level. If any level
    // were shared, one of the checks on the original below would fail.
    copy["list"].ConvertTo<Array>().Insert(Number(2));
    copy["inner"].ConvertTo<Object>()["x"] = String("changed");
    copy["new"] = Boolean(true);

    EXPECT_EQ(original.Size(), 2u);
    EXPECT_EQ(original.Find("list")->element.CastTo<Array>().Size(), 1u);
    EXPECT_EQ(original.Find("inner")->element.CastTo<Object>().Find("x")->element.CastTo<String>().Value(), "a");
    EXPECT_FALSE(copy == original);

    UnknownElement element = original;
    UnknownElement assigned;
    assigned = element;
    // Changes the source after the assignment. The assigned element must still equal the original,
    // which shows that assignment copies as deeply as construction does.
    element.ConvertTo<Object>()["more"] = Null();
    EXPECT_TRUE(assigned == UnknownElement(original));
    EXPECT_FALSE(assigned == element);
}

TEST(ElementsTest, SelfAssignmentAndMoves) {
    UnknownElement element = String("keep");
    UnknownElement& alias = element;
    // Both names refer to the same element, so this is a self-assignment. An operator that
    // released its old value before copying would lose the text.
    element = alias;
    EXPECT_EQ(element.CastTo<String>().Value(), "keep");

    UnknownElement moved = std::move(element);
    EXPECT_EQ(moved.CastTo<String>().Value(), "keep");
    EXPECT_TRUE(element == UnknownElement());  // NOLINT: a moved-from element holds null

    Array array;
    array.Insert(moved);
    // Inserts before the given position, so the number 0 comes ahead of the string added first.
    array.Insert(Number(0), array.Begin());
    ASSERT_EQ(array.Size(), 2u);
    EXPECT_TRUE(array.Begin()[0] == UnknownElement(Number(0)));
    EXPECT_TRUE(array.Begin()[1] == moved);
}

// Records the name of every Visit called, in order, so a missing, repeated or wrong call shows up
// in the text.
struct CountingVisitor : json::ConstVisitor {
    void Visit(const Array&) override { seen += "array,"; }
    void Visit(const Object&) override { seen += "object,"; }
    void Visit(const Number&) override { seen += "number,"; }
    void Visit(const String&) override { seen += "string,"; }
    void Visit(const Boolean&) override { seen += "boolean,"; }
    void Visit(const Null&) override { seen += "null,"; }
    std::string seen;
};

TEST(ElementsTest, AcceptCallsTheVisitOfTheKind) {
    CountingVisitor visitor;
    for (const KindCase& c : OneOfEachKind()) {
        c.element.Accept(visitor);
    }
    // The object holds a number and the array a string, yet neither shows up as an extra entry:
    // Accept does not descend into containers, so a visitor that wants the contents has to walk
    // them itself.
    EXPECT_EQ(visitor.seen, "object,array,number,string,boolean,null,");
}

}  // namespace
