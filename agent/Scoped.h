#pragma once
// Agent::Scoped: the owning handle of every reference-counted object of the
// Agent client (records, messages, operations, policies, the server record).
//
// It is the core's intrusive pointer, Kobrinth::Jobs::RefPtr, under the
// Agent client's own name and with its spellings (get, !, swap). It holds
// one raw pointer (null allowed).  Taking a non-null pointer adds a
// reference; dropping it releases one, and the release that reaches 0
// deletes the object.  A new object has count 0, so the first Scoped that
// takes it brings it to 1.  The new object is referenced before the old one
// is released, so the old one may own the new one safely.  Nothing here
// blocks or throws.  The count is atomic, but one handle must not be
// assigned from two threads at once.

#include <utility>

#include "core/RefCounted.h"

namespace Agent {

template <typename T>
class Scoped : public Kobrinth::Jobs::RefPtr<T> {
    using Base = Kobrinth::Jobs::RefPtr<T>;

public:
    Scoped() = default;
    Scoped(T* p) : Base(p) {}  // NOLINT: implicit from raw pointers, as assignment is
    Scoped(const Scoped& other) = default;
    Scoped(Scoped&& other) noexcept = default;
    template <typename U>
    Scoped(const Scoped<U>& other) : Base(other.get()) {}  // NOLINT: derived to base
    // The handle is empty before the object is released, so that whatever
    // the release destroys never sees it still holding the object.
    ~Scoped() noexcept { Base held(std::move(*this)); }

    Scoped& operator=(T* p) {
        this->Reset(p);
        return *this;
    }
    Scoped& operator=(const Scoped& other) = default;
    Scoped& operator=(Scoped&& other) noexcept = default;

    T* get() const { return this->Get(); }
    bool operator!() const { return !this->Get(); }
    void swap(Scoped& other) noexcept {
        Scoped held(std::move(other));
        other = std::move(*this);
        *this = std::move(held);
    }
};

// Makes a new T and hands it to its first handle.
template <typename T, typename... Args>
Scoped<T> MakeScoped(Args&&... args) {
    return Scoped<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Agent
