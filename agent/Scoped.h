#pragma once
// Agent::Scoped: the owning handle of every reference-counted object of the
// Agent client (records, messages, operations, policies, the server record).
//
// It holds one raw pointer (null allowed).  Taking a non-null pointer adds a
// reference; dropping it releases one, and the release that reaches 0
// deletes the object.  A new object has count 0, so the first Scoped that
// takes it brings it to 1.  Nothing here blocks or throws.  The count is
// atomic, but one handle must not be assigned from two threads at once.

#include <utility>

#include "core/RefCounted.h"

namespace Agent {

template <typename T>
class Scoped {
public:
    Scoped() = default;
    Scoped(T* p) : m_ptr(p) {  // NOLINT: implicit from raw pointers, as assignment is
        if (m_ptr)
            m_ptr->AddRef();
    }
    Scoped(const Scoped& other) : Scoped(other.m_ptr) {}
    Scoped(Scoped&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    Scoped(const Scoped<U>& other) : Scoped(other.get()) {}  // NOLINT: derived to base
    ~Scoped() noexcept { ReleaseHeld(); }

    // The same pointer again changes nothing.  Otherwise the new object is
    // referenced before the old one is released, so the old one may own the
    // new one safely.
    Scoped& operator=(T* p) {
        if (p == m_ptr)
            return *this;
        if (p)
            p->AddRef();
        T* old = m_ptr;
        m_ptr = p;
        if (old)
            old->Release();
        return *this;
    }
    Scoped& operator=(const Scoped& other) { return *this = other.m_ptr; }
    Scoped& operator=(Scoped&& other) noexcept {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old)
                old->Release();
        }
        return *this;
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    bool operator!() const { return m_ptr == nullptr; }
    bool operator==(const Scoped& other) const { return m_ptr == other.m_ptr; }
    bool operator==(const T* p) const { return m_ptr == p; }
    void swap(Scoped& other) noexcept { std::swap(m_ptr, other.m_ptr); }

private:
    void ReleaseHeld() noexcept {
        if (m_ptr) {
            T* old = m_ptr;
            m_ptr = nullptr;
            old->Release();
        }
    }

    T* m_ptr = nullptr;
};

// Makes a new T and hands it to its first handle.
template <typename T, typename... Args>
Scoped<T> MakeScoped(Args&&... args) {
    return Scoped<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Agent
