// Buffer length rules and fixed-width field text.
#include "Buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace KALDO {

namespace {

// A broken precondition stops the program in every build type; carrying on
// would read or write outside the vector.
[[noreturn]] void preconditionFailed(const char* what)
{
    std::fprintf(stderr, "Buffer: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void Buffer::resize(uint64_t n)
{
    if (n == 0) {
        clear();
    } else if (n >= storage_.size()) {
        storage_.resize(n);
        length_ = 0;
    } else {
        if (n > std::numeric_limits<uint32_t>::max())
            preconditionFailed("logical length beyond 32 bits");
        length_ = static_cast<uint32_t>(n);
    }
}

void Buffer::normalize()
{
    if (length_ != 0) {
        storage_.resize(length_);  // shrinking never reallocates
        length_ = 0;
    }
}

void Buffer::fill(uint8_t value)
{
    if (!storage_.empty())
        std::memset(storage_.data(), value, size());
}

void Buffer::swap(Buffer& other) noexcept
{
    storage_.swap(other.storage_);
    std::swap(length_, other.length_);
}

Buffer::iterator Buffer::insert(iterator pos, const uint8_t* first, const uint8_t* last)
{
    const auto offset = pos - storage_.begin();
    if (offset < 0 || static_cast<uint64_t>(offset) > size())
        preconditionFailed("insert position outside the content");
    if (last < first)
        preconditionFailed("insert range reversed");
    normalize();
    const auto at = storage_.begin() + offset;
    if (first == last)
        return at;
    // A source inside our own storage would move under the insertion.
    const uint8_t* base = storage_.data();
    const std::less<const uint8_t*> before;  // total order, also across objects
    if (before(first, base + storage_.size()) && before(base, last)) {
        const Storage copy(first, last);
        return storage_.insert(at, copy.begin(), copy.end());
    }
    return storage_.insert(at, first, last);
}

Buffer::iterator Buffer::erase(iterator first, iterator last)
{
    const auto from = first - storage_.begin();
    const auto to = last - storage_.begin();
    if (from < 0 || to < from || static_cast<uint64_t>(to) > size())
        preconditionFailed("erase range outside the content");
    normalize();
    return storage_.erase(storage_.begin() + from, storage_.begin() + to);
}

void Buffer::clear()
{
    Storage().swap(storage_);  // vector::clear would keep the capacity
    length_ = 0;
}

std::string fieldToString(const char* first, const char* last)
{
    if (first == last)
        return {};
    if (*(last - 1) == '\0')
        return std::string(first);  // ends inside the range
    return std::string(first, last);
}

}  // namespace KALDO
