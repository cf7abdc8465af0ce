#pragma once
// gzip streams (RFC 1952) made and read a piece at a time, so neither side holds the
// whole text: the compressed export and a compressed import body.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ekke::gzip {

class Deflater {
  public:
    explicit Deflater(int level = 6);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `in`, appending whatever output is ready to `out`.
    void write(std::string_view in, std::string& out);
    // Ends the stream (trailer included); nothing may be written after.
    void finish(std::string& out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class Inflater {
  public:
    // Output may be at most `max_ratio` times the input read so far plus `slack` bytes: a
    // small body cannot be made to unpack into gigabytes.
    explicit Inflater(uint64_t max_ratio, uint64_t slack = 1 << 20);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decompresses `in`, appending to `out`; one or more gzip members may follow each other.
    // Fails on data that is not gzip, is corrupt, or unpacks past the ratio.
    Status write(std::string_view in, std::string& out);
    // Fails when the input ended inside a member.
    Status finish() const;

    uint64_t bytes_in() const { return in_; }
    uint64_t bytes_out() const { return out_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    uint64_t max_ratio_, slack_;
    uint64_t in_ = 0, out_ = 0;
};

}  // namespace ekke::gzip
