#include "json/Elements.h"

namespace json {

Object::iterator Object::Find(const std::string& name) {
    for (auto it = m_Members.begin(); it != m_Members.end(); ++it) {
        if (it->name == name) {
            return it;
        }
    }
    return m_Members.end();
}

Object::const_iterator Object::Find(const std::string& name) const {
    for (auto it = m_Members.begin(); it != m_Members.end(); ++it) {
        if (it->name == name) {
            return it;
        }
    }
    return m_Members.end();
}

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
        it = Insert(Member(name), m_Members.end());
    }
    return it->element;
}

}  // namespace json
