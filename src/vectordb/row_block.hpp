#pragma once
// Embeddings of one length stored back to back in one 64-byte aligned allocation, each row
// padded to a multiple of 64 bytes, with the row's norm (computed once, when the row is
// written) and the key of the node that owns it. Removing a row moves the last row into its
// place, so no other row moves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ekke::vectordb {

// Releases a row allocation; how it was allocated depends on its size.
struct RowMemoryFree {
    size_t bytes = 0;
    void operator()(float* p) const;
};

class RowBlock {
  public:
    explicit RowBlock(size_t dim);
    RowBlock(const RowBlock& other);
    RowBlock& operator=(const RowBlock& other);
    RowBlock(RowBlock&&) noexcept = default;
    RowBlock& operator=(RowBlock&&) noexcept = default;

    size_t dim() const { return dim_; }
    size_t stride() const { return stride_; }  // floats from one row to the next
    size_t size() const { return keys_.size(); }

    const float* row(size_t r) const { return data_.get() + r * stride_; }
    std::span<const float> vector(size_t r) const { return {row(r), dim_}; }
    float norm(size_t r) const { return norms_[r]; }
    uint64_t key(size_t r) const { return keys_[r]; }

    // Appends a row holding `v` (of length dim()) and returns its index.
    uint32_t append(uint64_t key, const float* v);

    // Adds `count` rows owned by `keys` and returns the first new index; their floats are
    // written afterwards through fill(), which may run for different rows in parallel.
    uint32_t append_unfilled(std::span<const uint64_t> keys);
    // Writes row `r` from `dim()` little-endian floats at `bytes` and computes its norm.
    void fill(size_t r, const char* bytes);

    // Removes row `r`: the last row moves into it. Returns the key of the moved row, if any.
    std::optional<uint64_t> remove(size_t r);

    // Allocated bytes of the floats.
    size_t capacity_bytes() const { return capacity_ * stride_ * sizeof(float); }

  private:
    void grow_to(size_t rows);

    size_t dim_;
    size_t stride_;
    size_t capacity_ = 0;
    std::unique_ptr<float[], RowMemoryFree> data_;
    std::vector<float> norms_;
    std::vector<uint64_t> keys_;
};

}  // namespace ekke::vectordb
