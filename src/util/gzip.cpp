#include "util/gzip.hpp"

#include <zlib.h>

#include <stdexcept>

namespace ekke::gzip {

namespace {

constexpr size_t kOutStep = 64 * 1024;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip header and trailer

}  // namespace

struct Deflater::State {
    z_stream z{};
    bool ended = false;
};

Deflater::Deflater(int level) : state_(std::make_unique<State>()) {
    if (deflateInit2(&state_->z, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: could not start the compressor");
}

Deflater::~Deflater() {
    deflateEnd(&state_->z);
}

namespace {

void run_deflate(z_stream& z, std::string_view in, std::string& out, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        size_t at = out.size();
        out.resize(at + kOutStep);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
        z.avail_out = static_cast<uInt>(kOutStep);
        int rc = deflate(&z, flush);
        out.resize(at + kOutStep - z.avail_out);
        if (rc == Z_STREAM_END) return;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("gzip: compression failed");
        if (z.avail_in == 0 && z.avail_out != 0) return;
    }
}

}  // namespace

void Deflater::write(std::string_view in, std::string& out) {
    // Pieces over 4 GiB go in parts: zlib counts in 32 bits.
    while (!in.empty()) {
        auto part = in.substr(0, size_t{1} << 30);
        run_deflate(state_->z, part, out, Z_NO_FLUSH);
        in.remove_prefix(part.size());
    }
}

void Deflater::finish(std::string& out) {
    if (state_->ended) return;
    run_deflate(state_->z, {}, out, Z_FINISH);
    state_->ended = true;
}

struct Inflater::State {
    z_stream z{};
    bool in_member = false;  // a member has started and not ended
};

Inflater::Inflater(uint64_t max_ratio, uint64_t slack)
    : state_(std::make_unique<State>()), max_ratio_(max_ratio), slack_(slack) {
    if (inflateInit2(&state_->z, kGzipWindow) != Z_OK)
        throw std::runtime_error("gzip: could not start the decompressor");
}

Inflater::~Inflater() {
    inflateEnd(&state_->z);
}

Status Inflater::write(std::string_view in, std::string& out) {
    z_stream& z = state_->z;
    while (!in.empty()) {
        auto part = in.substr(0, size_t{1} << 20);
        in.remove_prefix(part.size());
        in_ += part.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        z.avail_in = static_cast<uInt>(part.size());
        // Runs while input is left or the last call filled its output (more may be pending).
        for (bool full = false; z.avail_in > 0 || full;) {
            if (z.avail_in > 0) state_->in_member = true;
            size_t at = out.size();
            out.resize(at + kOutStep);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
            z.avail_out = static_cast<uInt>(kOutStep);
            int rc = inflate(&z, Z_NO_FLUSH);
            size_t made = kOutStep - z.avail_out;
            full = z.avail_out == 0;
            out.resize(at + made);
            out_ += made;
            if (out_ > in_ * max_ratio_ + slack_)
                return fail("the gzip body unpacks to more than " + std::to_string(max_ratio_) +
                            " times its size; refused as a compression bomb");
            if (rc == Z_STREAM_END) {
                // Another member may follow.
                state_->in_member = false;
                if (inflateReset(&z) != Z_OK) return fail("the gzip body is corrupt");
                full = false;
                continue;
            }
            if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // nothing more until more input
            if (rc != Z_OK)
                return fail(std::string("the gzip body is corrupt: ") +
                            (z.msg ? z.msg : "inflate failed"));
        }
    }
    return {};
}

Status Inflater::finish() const {
    if (state_->in_member) return fail("the gzip body ends in the middle of its data");
    if (in_ == 0) return fail("the gzip body is empty");
    return {};
}

}  // namespace ekke::gzip
