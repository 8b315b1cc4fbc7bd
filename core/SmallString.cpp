/*
 * Keeps short texts inside the holder and longer ones in a malloc block. The data pointer alone
 * tells which, so both Assign and the destructor compare it with inlineArea before freeing.
 */
#include "core/SmallString.h"

#include <cstdlib>
#include <cstring>

namespace Kobrinth::String {

SmallString::~SmallString() {
    if (data != inlineArea) std::free(data);
}

void SmallString::Assign(SmallString& holder, const char* str) {
    if (!str) str = "";
    const size_t n = std::strlen(str) + 1;
    char* target = holder.inlineArea;
    size_t stored = n;
    if (n > kInlineSize) {
        target = static_cast<char*>(std::malloc(n));
        if (!target) {
            target = holder.inlineArea;
            stored = kInlineSize;
        }
    }
    // str may point into the holder's own text: copy before freeing it.
    std::memmove(target, str, stored - 1);
    // Written separately, because a text cut to the inline size has no terminator here.
    target[stored - 1] = 0;
    if (holder.data != holder.inlineArea && holder.data != target) std::free(holder.data);
    holder.data = target;
    holder.size = static_cast<uint32_t>(stored);
}

}  // namespace Kobrinth::String
