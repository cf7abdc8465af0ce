/*
 * Serialises a SpaceRecord into the byte layout its header describes and parses it back, rejecting
 * malformed input. Encoding appends little-endian integers and length-prefixed texts to a string
 * in a fixed field order. Decoding first checks the magic, then walks a bounds-checked Cursor over
 * the remaining bytes in that same order. It validates each count and space number as it reads
 * them.
 */
#include "vectordb/space_record.hpp"

#include <bit>
#include <cstring>

#include "util/utf8.hpp"

namespace ekke::vectordb {
namespace {

template <class T>
T le(T v) {
    // Swaps bytes only on big-endian hosts, so the same function converts both into and out of the
    // little-endian file order.
    if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
    return v;
}

template <class T>
void put(std::string& out, T v) {
    v = le(v);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_text(std::string& out, const std::string& s) {
    put<uint64_t>(out, s.size());
    out += s;
}

class Cursor {
  public:
    explicit Cursor(std::string_view data) : data_(data) {}
    bool take(void* out, size_t n) {
        // Compares n against the bytes left instead of adding n to pos_, so a huge n read from the
        // file cannot wrap around and pass. pos_ never exceeds the size, so the subtraction cannot
        // underflow.
        if (n > data_.size() - pos_) return false;
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    template <class T>
    bool num(T& v) {
        if (!take(&v, sizeof v)) return false;
        v = le(v);
        return true;
    }
    bool text(std::string& s) {
        uint64_t n = 0;
        // The declared length is checked against the bytes left before anything is copied, so a
        // forged length fails here instead of reading past the end.
        if (!num(n) || n > data_.size() - pos_) return false;
        s.assign(data_.data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return utf8::is_valid(s);
    }
    size_t remaining() const { return data_.size() - pos_; }

  private:
    std::string_view data_;
    size_t pos_ = 0;
};

}  // namespace

std::string encode_space_record(const SpaceRecord& record) {
    std::string out(kSpaceRecordMagic);
    put<uint64_t>(out, record.graph_size);
    put<uint64_t>(out, record.graph_hash);
    put<uint64_t>(out, record.spaces.size());
    for (const auto& s : record.spaces) {
        put_text(out, s.provider);
        put_text(out, s.model);
        put<uint64_t>(out, s.dim);
    }
    put<uint64_t>(out, record.entry_spaces.size());
    for (uint16_t n : record.entry_spaces) put<uint16_t>(out, n);
    return out;
}

Result<SpaceRecord> decode_space_record(std::string_view bytes) {
    if (!bytes.starts_with(kSpaceRecordMagic)) return fail("not a space record");
    Cursor c(bytes.substr(kSpaceRecordMagic.size()));
    SpaceRecord out;
    uint64_t spaces = 0;
    if (!c.num(out.graph_size) || !c.num(out.graph_hash) || !c.num(spaces))
        return fail("space record cut short");
    // Caps the table before the loop, so a forged count cannot drive an unbounded number of
    // iterations.
    if (spaces > kMaxSpaceId) return fail("space record names too many spaces");
    for (uint64_t i = 0; i < spaces; ++i) {
        EmbeddingSpace s;
        uint64_t dim = 0;
        if (!c.text(s.provider) || !c.text(s.model) || !c.num(dim))
            return fail("space record cut short or not UTF-8 in space " + std::to_string(i + 1));
        s.dim = static_cast<size_t>(dim);
        out.spaces.push_back(std::move(s));
    }
    uint64_t entries = 0;
    // Each entry takes 2 bytes, so a count above half the remaining bytes means truncated data.
    // For example, 7 bytes left allow at most 3 entries. The check also keeps resize from
    // allocating for a forged count, and it guarantees that the unchecked reads below succeed.
    if (!c.num(entries) || entries > c.remaining() / 2) return fail("space record cut short");
    out.entry_spaces.resize(static_cast<size_t>(entries));
    for (auto& n : out.entry_spaces) {
        c.num(n);
        // Space numbers run from 1 to the table size, and 0 means unknown. So only values above
        // the count are rejected; with 2 spaces, the numbers 0, 1 and 2 all pass.
        if (n > spaces)
            return fail("space record names space " + std::to_string(n) + " of " +
                        std::to_string(spaces));
    }
    return out;
}

}  // namespace ekke::vectordb
