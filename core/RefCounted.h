#pragma once
// Intrusive reference counting: the base of every shared core object and its
// smart pointer.  Nothing here blocks, logs or throws.

#include <cstdint>
#include <exception>

#include "core/Atomic.h"

namespace Kobrinth::Lock {

// A new object has count 0; the holder that receives it adds the first
// reference.  The release that brings the count to 0 deletes the object, on
// whichever thread that happens.
class RefCounted {
public:
    RefCounted() = default;
    // Copies start with their own count of 0; assignment keeps the count.
    RefCounted(const RefCounted&) : m_refCount(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }
    virtual ~RefCounted() = default;

    // Returns the new count.
    int32_t AddRef() const { return AtomicIncrement(&m_refCount); }
    // Returns the new count; deletes the object when it reaches 0.
    int32_t Release() const {
        int32_t count = AtomicDecrement(&m_refCount);
        if (count == 0) delete this;
        return count;
    }
    // A snapshot, for tests and diagnostics.
    int32_t GetRefCount() const { return std::atomic_ref<int32_t>(m_refCount).load(); }

private:
    mutable int32_t m_refCount = 0;
};

}  // namespace Kobrinth::Lock

namespace Kobrinth::Jobs {

// Intrusive smart pointer over a Kobrinth::Lock::RefCounted type; one raw
// pointer, null allowed.
template <typename T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(T* p) { Reset(p); }  // NOLINT: implicit from raw pointers, as assignment is
    RefPtr(const RefPtr& other) { Reset(other.m_ptr); }
    RefPtr(RefPtr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    RefPtr(const RefPtr<U>& other) {
        Reset(other.Get());
    }
    ~RefPtr() noexcept {
        // An exception out of a destructor ends the process (noexcept).
        if (m_ptr) m_ptr->Release();
    }

    RefPtr& operator=(T* p) {
        Reset(p);
        return *this;
    }
    RefPtr& operator=(const RefPtr& other) {
        Reset(other.m_ptr);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) old->Release();
        }
        return *this;
    }

    // Takes the new reference first, so resetting to the held object keeps
    // it alive.
    void Reset(T* p = nullptr) {
        if (p) p->AddRef();
        T* old = m_ptr;
        m_ptr = p;
        if (old) old->Release();
    }

    T* Get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    bool operator==(const RefPtr& other) const { return m_ptr == other.m_ptr; }
    bool operator==(const T* p) const { return m_ptr == p; }

private:
    T* m_ptr = nullptr;
};

}  // namespace Kobrinth::Jobs
