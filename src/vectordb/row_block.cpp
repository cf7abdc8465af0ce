#include "vectordb/row_block.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vectordb/similarity.hpp"

namespace ekke::vectordb {
namespace {

constexpr size_t kAlign = 64;
constexpr size_t kFloatsPerLine = kAlign / sizeof(float);

constexpr size_t kMapBytes = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

size_t allocation_bytes(size_t floats) {
    size_t bytes = std::max<size_t>(floats * sizeof(float), kAlign);
    if (bytes >= kMapBytes) return (bytes + kPage - 1) / kPage * kPage;
    return (bytes + kAlign - 1) / kAlign * kAlign;
}

// Large blocks get their own mapping, started on a 2 MiB boundary and advised for huge
// pages: faulting them in (which happens in parallel while rows are copied in) then costs
// one fault per 2 MiB instead of one per 4 KiB. Nothing is touched up front.
float* map_rows(size_t bytes) {
    void* p = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(p, aligned - start);
    size_t tail = (start + bytes + kHugePage) - (aligned + bytes);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<float*>(aligned);
}

float* allocate(size_t bytes) {
    if (bytes >= kMapBytes) return map_rows(bytes);
    void* p = std::aligned_alloc(kAlign, bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<float*>(p);
}

// Grows a mapped block by moving its pages (never copying the rows) to a fresh region
// that starts on a 2 MiB boundary, so the grown block can still use huge pages.
float* remap_rows(float* p, size_t old_bytes, size_t new_bytes) {
    float* target = map_rows(new_bytes);
    void* q = ::mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (q == MAP_FAILED) {
        ::munmap(target, new_bytes);
        throw std::bad_alloc();
    }
    ::madvise(q, new_bytes, MADV_HUGEPAGE);
    return static_cast<float*>(q);
}

}  // namespace

void RowMemoryFree::operator()(float* p) const {
    if (bytes >= kMapBytes)
        ::munmap(p, bytes);
    else
        std::free(p);
}

RowBlock::RowBlock(size_t dim)
    : dim_(dim), stride_((dim + kFloatsPerLine - 1) / kFloatsPerLine * kFloatsPerLine) {}

RowBlock::RowBlock(const RowBlock& other)
    : dim_(other.dim_), stride_(other.stride_), norms_(other.norms_), keys_(other.keys_) {
    grow_to(other.size());
    if (!keys_.empty() && stride_ > 0)
        std::memcpy(data_.get(), other.data_.get(), keys_.size() * stride_ * sizeof(float));
}

RowBlock& RowBlock::operator=(const RowBlock& other) {
    if (this != &other) *this = RowBlock(other);
    return *this;
}

void RowBlock::grow_to(size_t rows) {
    if (rows <= capacity_ || stride_ == 0) {
        capacity_ = std::max(capacity_, rows);
        return;
    }
    size_t bytes = allocation_bytes(rows * stride_);
    size_t old_bytes = data_.get_deleter().bytes;
    if (data_ && old_bytes >= kMapBytes) {
        float* moved = remap_rows(data_.get(), old_bytes, bytes);
        (void)data_.release();
        data_ = std::unique_ptr<float[], RowMemoryFree>(moved, RowMemoryFree{bytes});
    } else {
        std::unique_ptr<float[], RowMemoryFree> fresh(allocate(bytes), RowMemoryFree{bytes});
        if (!keys_.empty() && data_)
            std::memcpy(fresh.get(), data_.get(), keys_.size() * stride_ * sizeof(float));
        data_ = std::move(fresh);
    }
    capacity_ = rows;
}

uint32_t RowBlock::append(uint64_t key, const float* v) {
    if (keys_.size() == capacity_) grow_to(std::max<size_t>(16, capacity_ + capacity_ / 2));
    size_t r = keys_.size();
    float norm = 0;
    if (stride_ > 0) {
        float* dst = data_.get() + r * stride_;
        std::memcpy(dst, v, dim_ * sizeof(float));
        std::fill(dst + dim_, dst + stride_, 0.0f);
        norm = vector_norm(dst, dim_);
    }
    keys_.push_back(key);
    norms_.push_back(norm);
    return static_cast<uint32_t>(r);
}

uint32_t RowBlock::append_unfilled(std::span<const uint64_t> keys) {
    size_t first = keys_.size();
    // Geometric growth: a file loaded in windows appends many times.
    size_t needed = first + keys.size();
    if (needed > capacity_)
        grow_to(first == 0 ? needed : std::max(needed, capacity_ + capacity_ / 2));
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    norms_.resize(keys_.size());
    return static_cast<uint32_t>(first);
}

void RowBlock::fill(size_t r, const char* bytes) {
    if (stride_ == 0) return;  // empty embeddings: nothing stored, norm 0
    float* dst = data_.get() + r * stride_;
    std::memcpy(dst, bytes, dim_ * sizeof(float));
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < dim_; ++i)
            dst[i] = std::bit_cast<float>(std::byteswap(std::bit_cast<uint32_t>(dst[i])));
    }
    std::fill(dst + dim_, dst + stride_, 0.0f);
    norms_[r] = vector_norm(dst, dim_);
}

std::optional<uint64_t> RowBlock::remove(size_t r) {
    size_t last = keys_.size() - 1;
    std::optional<uint64_t> moved;
    if (r != last) {
        if (stride_ > 0) std::memcpy(data_.get() + r * stride_, row(last), stride_ * sizeof(float));
        norms_[r] = norms_[last];
        keys_[r] = keys_[last];
        moved = keys_[r];
    }
    keys_.pop_back();
    norms_.pop_back();
    return moved;
}

}  // namespace ekke::vectordb
