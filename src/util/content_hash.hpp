#pragma once
// A fast 64-bit hash of a byte stream, fed in pieces of any size: what ties a small side
// file to the exact bytes of the file it describes. Not cryptographic; four independent
// lanes so a large file hashes at memory speed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ekke {

class ContentHash {
  public:
    void update(const void* data, size_t n);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The hash of everything fed so far (the stream can go on afterwards).
    uint64_t digest() const;
    uint64_t size() const { return total_; }

  private:
    void block(const unsigned char* p);

    std::array<uint64_t, 4> lanes_{0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full,
                                   0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
    std::array<unsigned char, 32> pending_{};
    size_t pending_size_ = 0;
    uint64_t total_ = 0;
};

}  // namespace ekke
