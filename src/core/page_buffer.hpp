// Read buffers that start on a page boundary: copying from the page cache into an address
// a few bytes past a page is several times slower on common CPUs.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace quillomar {

class PageBuffer {
public:
    static constexpr std::size_t kPage = 4096;

    explicit PageBuffer(std::size_t size) : size_(size), data_(allocate(size)) {}

    char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    static char* allocate(std::size_t size) {
        const std::size_t rounded = (size + kPage - 1) / kPage * kPage;
        auto* p = static_cast<char*>(std::aligned_alloc(kPage, rounded == 0 ? kPage : rounded));
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    std::size_t size_;
    std::unique_ptr<char, Free> data_;
};

}  // namespace quillomar
