/*
 * Computes a 64-bit hash of a byte stream fed in pieces of any size. Input is cut into 32-byte
 * blocks; each block gives one little-endian 64-bit word to each of four lanes. Bytes short of a
 * whole block wait in pending_ until more input arrives. digest folds the lanes, the total length
 * and any waiting bytes without changing the state, so feeding can continue afterwards.
 */
#include "util/content_hash.hpp"

#include <bit>
#include <cstring>

namespace ekke {
namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

// Words are read little-endian on every host, so the same bytes give the same digest on big-endian
// machines.
uint64_t read64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

uint64_t lane_round(uint64_t acc, uint64_t input) {
    acc += input * kPrime2;
    acc = std::rotl(acc, 31);
    return acc * kPrime1;
}

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime1;
    h ^= h >> 32;
    return h;
}

}  // namespace

void ContentHash::block(const unsigned char* p) {
    for (size_t lane = 0; lane < 4; ++lane)
        lanes_[lane] = lane_round(lanes_[lane], read64(p + 8 * lane));
}

void ContentHash::update(const void* data, size_t n) {
    if (n == 0) return;  // an empty vector's data() may be null, which memcpy must not get
    auto p = static_cast<const unsigned char*>(data);
    total_ += n;
    // A partial block is filled first; it is hashed only once it reaches 32 bytes. For example, 40
    // bytes hash one block and keep 8; a following 30 bytes complete that block with 24 and keep
    // 6.
    if (pending_size_ > 0) {
        size_t take = std::min(n, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, p, take);
        pending_size_ += take;
        p += take;
        n -= take;
        if (pending_size_ < pending_.size()) return;
        block(pending_.data());
        pending_size_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) block(p);
    std::memcpy(pending_.data(), p, n);
    pending_size_ = n;
}

uint64_t ContentHash::digest() const {
    uint64_t h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
                 std::rotl(lanes_[3], 18);
    h ^= total_ * kPrime1;
    // Each waiting byte is mixed in with its position shifted into higher bits, so the order of
    // the tail bytes changes the digest.
    for (size_t i = 0; i < pending_size_; ++i) h = lane_round(h, pending_[i] + (uint64_t{i} << 8));
    return mix(h);
}

}  // namespace ekke
