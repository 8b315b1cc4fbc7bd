#pragma once
// SharedText: a reference-counted, immutable text.  Made from a copy of a
// zero-terminated string (one heap block holding the count and the
// characters, count 1) or pointing at a literal (no block, nothing to
// free).  Copies share the block; the last holder to let go frees it, on any
// thread.  The text itself never changes, so holders on several threads need
// no lock.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Kobrinth::String {

class SharedText {
public:
    SharedText() = default;
    // A copy of `text` (null counts as empty).
    explicit SharedText(const char* text) { MakeCopy(text ? text : ""); }
    // Points at a literal that lives for the whole process; no copy.
    struct Literal {
        const char* text;
    };
    explicit SharedText(Literal literal) : text_(literal.text ? literal.text : "") {}

    SharedText(const SharedText& other) : text_(other.text_), block_(other.block_) {
        if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
    }
    SharedText& operator=(const SharedText& other) {
        const char* text = other.text_;
        Block* block = other.block_;
        if (block) block->count.fetch_add(1, std::memory_order_relaxed);
        Release();  // `other` may be this object
        text_ = text;
        block_ = block;
        return *this;
    }
    ~SharedText() { Release(); }

    const char* c_str() const { return text_; }
    size_t size() const { return std::strlen(text_); }
    // How many holders share the block; 0 for a literal.
    int32_t UseCount() const { return block_ ? block_->count.load() : 0; }

private:
    struct Block {
        std::atomic<int32_t> count;
        char chars[1];
    };

    void MakeCopy(const char* text) {
        size_t n = std::strlen(text);
        void* memory = std::malloc(offsetof(Block, chars) + n + 1);
        if (!memory) throw std::bad_alloc();
        block_ = new (memory) Block{{1}, {0}};
        std::memcpy(block_->chars, text, n + 1);
        text_ = block_->chars;
    }

    void Release() {
        if (block_ && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block_->~Block();
            std::free(block_);
        }
        block_ = nullptr;
        text_ = "";
    }

    const char* text_ = "";
    Block* block_ = nullptr;
};

}  // namespace Kobrinth::String
