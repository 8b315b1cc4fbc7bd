/*
 * Finds and adds JSON object members by scanning a linked list from the front, so each look-up
 * costs time in proportion to the member count. Both insertion and indexing go through the same
 * search, which keeps them from adding a name twice.
 */
#include "json/Elements.h"

#include <algorithm>

namespace json {

namespace {

// The first member called name in members (a const or non-const list).
template <typename Members>
auto FindMember(Members& members, const std::string& name) {
    return std::find_if(members.begin(), members.end(), [&name](const auto& member) { return member.name == name; });
}

}  // namespace

Object::iterator Object::Find(const std::string& name) { return FindMember(m_Members, name); }

Object::const_iterator Object::Find(const std::string& name) const { return FindMember(m_Members, name); }

Object::iterator Object::Insert(const Member& member, iterator where) {
    if (Find(member.name) != m_Members.end()) {
        throw Exception("Object member already exists: " + member.name);
    }
    return m_Members.insert(where, member);
}

Object::iterator Object::Insert(const Member& member) { return Insert(member, m_Members.end()); }

UnknownElement& Object::operator[](const std::string& name) {
    auto it = Find(name);
    if (it == m_Members.end()) {
        // The search just failed, so the duplicate check in Insert cannot throw here.
        it = Insert(Member(name), m_Members.end());
    }
    return it->element;
}

}  // namespace json
