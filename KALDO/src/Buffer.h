// Byte container shared by every byte-level path: a vector with a separate
// logical length, so receives can reuse storage sized once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KALDO {

// Read-only window on bytes owned by someone else.
struct BufferView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

class Buffer {
public:
    using Storage = std::vector<uint8_t>;
    using iterator = Storage::iterator;

    Buffer() = default;

    // Content size: the logical length when set, else the whole vector.
    uint64_t size() const { return length_ != 0 ? length_ : storage_.size(); }
    // Bytes held, content and spare room together.
    uint64_t storageSize() const { return storage_.size(); }
    uint64_t capacity() const { return storage_.capacity(); }
    uint32_t length() const { return length_; }

    void resize(uint64_t n);
    // Room for n bytes of storage, so growing up to n moves nothing; the
    // content stays as it is.
    void reserve(uint64_t n) { storage_.reserve(n); }
    void normalize();
    void fill(uint8_t value);
    void swap(Buffer& other) noexcept;
    // Positions must lie inside the content (at most size() from begin()).
    iterator insert(iterator pos, const uint8_t* first, const uint8_t* last);
    iterator erase(iterator first, iterator last);
    void clear();
    BufferView view() const { return {storage_.data(), size()}; }

    uint8_t* data() { return storage_.data(); }
    const uint8_t* data() const { return storage_.data(); }
    iterator begin() { return storage_.begin(); }
    // End of the content, not of the storage.
    iterator end() { return storage_.begin() + static_cast<std::ptrdiff_t>(size()); }

private:
    Storage storage_;
    uint32_t length_ = 0;  // 0, or smaller than storage_.size()
};

// Text of a fixed-width field: up to the first NUL when the field ends in
// NUL, otherwise every byte of it.
std::string fieldToString(const char* first, const char* last);

}  // namespace KALDO
