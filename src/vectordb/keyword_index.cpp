#include "vectordb/keyword_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "util/work_pool.hpp"

namespace ekke::vectordb {

namespace {

constexpr uint32_t kNoId = UINT32_MAX;
constexpr size_t kMaxTermBytes = 64;
constexpr size_t kMaxParts = 16;
// Merging or compacting is not worth it for fewer postings than this.
constexpr size_t kMinChurn = size_t{1} << 16;
// A query visiting this many postings scores its two halves of terms on two threads.
constexpr size_t kParallelVisits = 200'000;

// ---- terms ----

// Punctuation and symbols outside ASCII separate words like ASCII punctuation does.
bool is_word_char(char32_t c) {
    if (c < 0xC0 || c == 0xD7 || c == 0xF7)
        return false;                              // Latin-1 signs, multiplication, division
    if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, arrows, math, shapes
    if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
    if (c >= 0xFE10 && c <= 0xFE6F) return false;  // vertical and small forms
    if (c == 0xFEFF || (c >= 0xFF01 && c <= 0xFF0F)) return false;  // BOM, full-width signs
    if (c >= 0x1F000 && c <= 0x1FAFF) return false;                 // emoji and pictographs
    return true;
}

// The code point at byte `i` (not ASCII) and its length; a byte that starts no well-formed
// sequence is reported invalid with length 1.
struct CodePoint {
    char32_t c;
    size_t len;
    bool valid;
};

[[gnu::noinline]] CodePoint decode(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > s.size()) return {0, 1, false};
    char32_t c = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) return {0, 1, false};
        c = (c << 6) | (cont & 0x3F);
    }
    return {c, len, true};
}

enum class CharClass : uint8_t { Separator, Upper, Lower, Digit, Under };

constexpr std::array<CharClass, 128> kAscii = [] {
    std::array<CharClass, 128> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = CharClass::Upper;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = CharClass::Lower;
    for (int c = '0'; c <= '9'; ++c) t[c] = CharClass::Digit;
    t['_'] = CharClass::Under;
    return t;
}();

struct Char {
    CharClass cls;
    size_t len;
};

// The character at byte `i`: non-ASCII letters count as lower case; punctuation and
// symbols outside ASCII, and bytes that start no well-formed sequence, separate words.
[[gnu::always_inline]] inline Char char_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {kAscii[b], 1};
    CodePoint cp = decode(s, i);
    return {cp.valid && is_word_char(cp.c) ? CharClass::Lower : CharClass::Separator, cp.len};
}

char lower(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Calls emit(term) for every term of `text`, in order. A word's parts are found as it is
// read; together they are the word without its underscores, which is the joined term.
template <class Emit>
void for_each_term(std::string_view text, Emit&& emit) {
    std::array<std::pair<size_t, size_t>, kMaxParts> parts;
    char term[kMaxTermBytes];
    size_t i = 0;
    while (i < text.size()) {
        Char ch = char_at(text, i);
        if (ch.cls == CharClass::Separator) {
            i += ch.len;
            continue;
        }
        const size_t word = i;
        size_t count = 0;  // parts, also past the ones recorded
        bool open = false;
        CharClass prev = CharClass::Separator;
        auto close = [&](size_t at) {
            if (open && count <= kMaxParts) parts[count - 1].second = at;
            open = false;
        };
        for (; i < text.size() && ch.cls != CharClass::Separator; ch = char_at(text, i)) {
            if (ch.cls == CharClass::Under) {
                close(i);
            } else {
                bool cut = open && ((prev == CharClass::Lower && ch.cls == CharClass::Upper) ||
                                    ((prev == CharClass::Digit) != (ch.cls == CharClass::Digit)) ||
                                    (prev == CharClass::Upper && ch.cls == CharClass::Upper &&
                                     i + ch.len < text.size() &&
                                     char_at(text, i + ch.len).cls == CharClass::Lower));
                if (cut) close(i);
                if (!open) {
                    if (count < kMaxParts) parts[count] = {i, i};
                    ++count;
                    open = true;
                }
            }
            prev = ch.cls;
            i += ch.len;
            if (i == text.size()) break;
        }
        close(i);
        if (count == 0) continue;  // underscores only
        if (count > 1 && count <= kMaxParts)
            for (size_t p = 0; p < count; ++p) {
                size_t n = 0;
                for (size_t j = parts[p].first; j < parts[p].second && n < kMaxTermBytes; ++j)
                    term[n++] = lower(text[j]);
                emit(std::string_view(term, n));
            }
        size_t n = 0;
        for (size_t j = word; j < i && n < kMaxTermBytes; ++j)
            if (text[j] != '_') term[n++] = lower(text[j]);
        emit(std::string_view(term, n));
    }
}

// The distinct term ids of `text` that `to_id` knows (kNoId: unknown) with their counts,
// sorted by id; returns the text's number of terms, repeats included.
template <class ToId>
uint32_t count_terms(std::string_view text, ToId&& to_id,
                     std::vector<std::pair<uint32_t, uint32_t>>& out) {
    std::vector<uint32_t> ids;
    uint64_t len = 0;
    for_each_term(text, [&](std::string_view term) {
        ++len;
        uint32_t id = to_id(term);
        if (id != kNoId) ids.push_back(id);
    });
    std::sort(ids.begin(), ids.end());
    out.clear();
    for (uint32_t id : ids) {
        if (!out.empty() && out.back().first == id)
            ++out.back().second;
        else
            out.emplace_back(id, 1);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(len, kNoId - 1));
}

// ---- packed postings ----
//
// A posting is varint(slot delta * 2 + (tf > 1)), then varint(tf - 2) when tf > 1; the first
// delta of a list counts from slot 0. Most postings have tf 1 and take one or two bytes.

size_t varint_size(uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

uint8_t* put_varint(uint8_t* p, uint64_t v) {
    for (; v >= 0x80; v >>= 7) *p++ = static_cast<uint8_t>(v | 0x80);
    *p++ = static_cast<uint8_t>(v);
    return p;
}

const uint8_t* get_varint(const uint8_t* p, uint64_t& v) {
    v = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b = *p++;
        v |= uint64_t{b & 0x7Fu} << shift;
        if (b < 0x80) return p;
    }
}

size_t posting_size(uint32_t delta, uint32_t tf) {
    size_t n = varint_size(uint64_t{delta} * 2 + (tf > 1));
    return tf > 1 ? n + varint_size(tf - 2) : n;
}

uint8_t* put_posting(uint8_t* p, uint32_t delta, uint32_t tf) {
    p = put_varint(p, uint64_t{delta} * 2 + (tf > 1));
    return tf > 1 ? put_varint(p, tf - 2) : p;
}

void check_fits(size_t bytes) {
    if (bytes >= kNoId) throw std::length_error("keyword index over 4 GiB");
}

}  // namespace

std::vector<std::string> keyword_terms(std::string_view text) {
    std::vector<std::string> out;
    for_each_term(text, [&](std::string_view term) { out.emplace_back(term); });
    return out;
}

// ---- vocabulary ----

uint64_t KeywordIndex::Vocabulary::hash(std::string_view term) {
    // Terms are short: eight bytes at a time through a multiply-xor mix.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ term.size();
    for (size_t i = 0; i < term.size(); i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, term.data() + i, std::min<size_t>(8, term.size() - i));
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

// A table entry is the term's id in the low half and the high half of its hash above it,
// so that most probes that do not match are told apart without reading the term.
uint32_t KeywordIndex::Vocabulary::find(std::string_view term) const {
    if (table_.empty()) return kNone;
    const uint64_t h = hash(term), mark = h & ~uint64_t{kNone};
    for (size_t i = h & (table_.size() - 1);; i = (i + 1) & (table_.size() - 1)) {
        uint64_t entry = table_[i];
        auto id = static_cast<uint32_t>(entry);
        if (id == kNone) return kNone;
        if ((entry & ~uint64_t{kNone}) == mark && this->term(id) == term) return id;
    }
}

uint32_t KeywordIndex::Vocabulary::intern(std::string_view term) {
    if ((ends_.size() + 1) * 4 > table_.size() * 3) grow();  // at most three quarters full
    const uint64_t h = hash(term), mark = h & ~uint64_t{kNone};
    for (size_t i = h & (table_.size() - 1);; i = (i + 1) & (table_.size() - 1)) {
        uint64_t entry = table_[i];
        auto id = static_cast<uint32_t>(entry);
        if (id == kNone) {
            check_fits(chars_.size() + term.size());
            chars_.append(term);
            ends_.push_back(static_cast<uint32_t>(chars_.size()));
            id = static_cast<uint32_t>(ends_.size() - 1);
            table_[i] = mark | id;
            return id;
        }
        if ((entry & ~uint64_t{kNone}) == mark && this->term(id) == term) return id;
    }
}

std::string_view KeywordIndex::Vocabulary::term(uint32_t id) const {
    uint32_t begin = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(chars_).substr(begin, ends_[id] - begin);
}

void KeywordIndex::Vocabulary::grow() {
    table_.assign(std::max<size_t>(16, table_.size() * 2), kEmpty);
    for (uint32_t id = 0; id < ends_.size(); ++id) {
        const uint64_t h = hash(term(id));
        size_t i = h & (table_.size() - 1);
        while (table_[i] != kEmpty) i = (i + 1) & (table_.size() - 1);
        table_[i] = (h & ~uint64_t{kNone}) | id;
    }
}

size_t KeywordIndex::Vocabulary::allocated_bytes() const {
    size_t chars = chars_.capacity() > std::string().capacity() ? chars_.capacity() + 1 : 0;
    return chars + ends_.capacity() * sizeof(uint32_t) + table_.capacity() * sizeof(uint64_t);
}

// ---- slots by key ----

namespace {
uint64_t mix_key(uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    return k ^ (k >> 33);
}
}  // namespace

size_t KeywordIndex::find_entry(uint64_t key) const {
    if (slot_table_.empty()) return SIZE_MAX;
    const size_t mask = slot_table_.size() - 1;
    for (size_t i = mix_key(key) & mask;; i = (i + 1) & mask) {
        uint32_t slot = slot_table_[i];
        if (slot == kNone) return SIZE_MAX;
        if (slot != kGone && slot_key_[slot] == key) return i;
    }
}

uint32_t KeywordIndex::find_slot(uint64_t key) const {
    size_t entry = find_entry(key);
    return entry == SIZE_MAX ? kNone : slot_table_[entry];
}

void KeywordIndex::place_slot(uint32_t slot) {
    if ((slot_table_used_ + 1) * 4 > slot_table_.size() * 3) {
        rehash_slots();  // places every live slot, this one included
        return;
    }
    const size_t mask = slot_table_.size() - 1;
    size_t i = mix_key(slot_key_[slot]) & mask;
    while (slot_table_[i] != kNone && slot_table_[i] != kGone) i = (i + 1) & mask;
    if (slot_table_[i] == kNone) ++slot_table_used_;
    slot_table_[i] = slot;
}

void KeywordIndex::rehash_slots() {
    slot_table_.assign(std::bit_ceil(std::max<size_t>(16, (live_ + 1) * 2)), kNone);
    const size_t mask = slot_table_.size() - 1;
    slot_table_used_ = 0;
    for (uint32_t slot = 0; slot < slot_key_.size(); ++slot) {
        if (slot_len_[slot] == kNone) continue;
        size_t i = mix_key(slot_key_[slot]) & mask;
        while (slot_table_[i] != kNone) i = (i + 1) & mask;
        slot_table_[i] = slot;
        ++slot_table_used_;
    }
}

// ---- the index ----

template <class F>
void KeywordIndex::for_each_posting(uint32_t term, F&& f) const {
    if (term < packed_end_.size()) {
        const uint8_t* p = packed_.data() + (term == 0 ? 0 : packed_end_[term - 1]);
        const uint8_t* end = packed_.data() + packed_end_[term];
        uint64_t slot = 0;
        while (p < end) {
            uint64_t head = 0, tf = 1;
            p = get_varint(p, head);
            if (head & 1) {
                p = get_varint(p, tf);
                tf += 2;
            }
            slot += head >> 1;
            f(static_cast<uint32_t>(slot), static_cast<uint32_t>(tf));
        }
    }
    if (term < recent_head_.size())
        for (uint32_t r = recent_head_[term]; r != kNone; r = recent_[r].next)
            f(recent_[r].slot, recent_[r].tf);
}

void KeywordIndex::add(uint64_t key, std::string_view text) {
    if (slot_key_.size() >= kGone - 1) compact();
    if (slot_key_.size() >= kGone - 1) throw std::length_error("keyword index full");
    std::vector<std::pair<uint32_t, uint32_t>> terms;
    uint32_t len =
        count_terms(text, [&](std::string_view term) { return vocab_.intern(term); }, terms);
    auto slot = static_cast<uint32_t>(slot_key_.size());
    slot_key_.push_back(key);
    slot_len_.push_back(len);
    ++live_;
    total_len_ += len;
    place_slot(slot);
    df_.resize(vocab_.size(), 0);
    recent_head_.resize(vocab_.size(), kNone);
    for (auto [term, tf] : terms) {
        ++df_[term];
        recent_.push_back({slot, tf, recent_head_[term]});
        recent_head_[term] = static_cast<uint32_t>(recent_.size() - 1);
    }
    if (recent_.size() >= std::max(kMinChurn, packed_postings_ / 32)) merge_recent();
}

bool KeywordIndex::remove(uint64_t key, std::string_view text) {
    size_t entry = find_entry(key);
    if (entry == SIZE_MAX) return false;
    const uint32_t slot = slot_table_[entry];
    slot_table_[entry] = kGone;
    std::vector<std::pair<uint32_t, uint32_t>> terms;
    count_terms(text, [&](std::string_view term) { return vocab_.find(term); }, terms);
    for (auto [term, tf] : terms)
        if (df_[term] > 0) --df_[term];
    if (slot < packed_slots_) dead_postings_ += terms.size();  // recent ones go at the merge
    total_len_ -= slot_len_[slot];
    slot_len_[slot] = kNone;
    if (--live_ == 0) {
        clear();
        return true;
    }
    if (dead_postings_ >= std::max(kMinChurn, packed_postings_ / 4)) compact();
    return true;
}

void KeywordIndex::clear() {
    // Swapped out, not assigned: a string keeps its buffer when assigned a short one.
    KeywordIndex empty;
    std::swap(*this, empty);
}

void KeywordIndex::merge_recent() {
    // Recent slots come after every packed one, so each term's recent postings (its chain,
    // newest first) are appended to its packed list as they are, continuing its deltas.
    const auto terms = static_cast<uint32_t>(vocab_.size());
    std::vector<uint8_t> bytes;
    bytes.reserve(packed_.size() + recent_.size() * 3);
    std::vector<uint32_t> ends(terms), last(terms, 0);
    std::vector<std::pair<uint32_t, uint32_t>> list;
    size_t merged = 0;
    for (uint32_t term = 0; term < terms; ++term) {
        if (term < packed_end_.size()) {
            size_t begin = term == 0 ? 0 : packed_end_[term - 1];
            bytes.insert(bytes.end(), packed_.begin() + static_cast<std::ptrdiff_t>(begin),
                         packed_.begin() + packed_end_[term]);
            last[term] = packed_last_[term];
        }
        list.clear();
        if (term < recent_head_.size())
            for (uint32_t r = recent_head_[term]; r != kNone; r = recent_[r].next)
                if (slot_len_[recent_[r].slot] != kNone)
                    list.emplace_back(recent_[r].slot, recent_[r].tf);
        size_t at = bytes.size(), need = 0;
        uint32_t prev = last[term];
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            need += posting_size(it->first - prev, it->second);
            prev = it->first;
        }
        check_fits(at + need);
        bytes.resize(at + need);
        uint8_t* p = bytes.data() + at;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            p = put_posting(p, it->first - last[term], it->second);
            last[term] = it->first;
        }
        ends[term] = static_cast<uint32_t>(bytes.size());
        merged += list.size();
    }
    packed_ = std::move(bytes);
    packed_end_ = std::move(ends);
    packed_last_ = std::move(last);
    packed_slots_ = static_cast<uint32_t>(slot_key_.size());
    packed_postings_ += merged;
    recent_head_ = {};
    recent_ = {};
}

void KeywordIndex::compact() {
    // Live slots renumbered in order, so every list stays in order under the renumbering.
    std::vector<uint32_t> renumber(slot_key_.size(), kNone);
    uint32_t live = 0;
    for (uint32_t s = 0; s < slot_key_.size(); ++s)
        if (slot_len_[s] != kNone) renumber[s] = live++;

    Vocabulary vocab;
    std::vector<uint32_t> df, ends, lasts;
    std::vector<uint8_t> bytes;
    bytes.reserve(packed_.size() + recent_.size() * 2);
    size_t postings = 0;
    std::vector<std::pair<uint32_t, uint32_t>> list;
    for (uint32_t term = 0; term < vocab_.size(); ++term) {
        list.clear();
        size_t from_packed = 0;
        for_each_posting(term, [&](uint32_t slot, uint32_t tf) {
            if (renumber[slot] == kNone) return;
            list.emplace_back(renumber[slot], tf);
            if (slot < packed_slots_) ++from_packed;
        });
        // The recent chain runs newest first.
        std::reverse(list.begin() + static_cast<std::ptrdiff_t>(from_packed), list.end());
        if (list.empty()) continue;  // no live text holds the term any more
        vocab.intern(vocab_.term(term));
        df.push_back(static_cast<uint32_t>(list.size()));
        size_t at = bytes.size(), need = 0;
        uint32_t last = 0;
        for (auto [slot, tf] : list) {
            need += posting_size(slot - last, tf);
            last = slot;
        }
        check_fits(at + need);
        bytes.resize(at + need);
        uint8_t* p = bytes.data() + at;
        last = 0;
        for (auto [slot, tf] : list) {
            p = put_posting(p, slot - last, tf);
            last = slot;
        }
        ends.push_back(static_cast<uint32_t>(bytes.size()));
        lasts.push_back(last);
        postings += list.size();
    }

    std::vector<uint64_t> keys;
    std::vector<uint32_t> lens;
    keys.reserve(live);
    lens.reserve(live);
    for (uint32_t s = 0; s < slot_key_.size(); ++s)
        if (renumber[s] != kNone) {
            keys.push_back(slot_key_[s]);
            lens.push_back(slot_len_[s]);
        }
    bytes.shrink_to_fit();
    vocab.shrink();
    vocab_ = std::move(vocab);
    df_ = std::move(df);
    slot_key_ = std::move(keys);
    slot_len_ = std::move(lens);
    packed_slots_ = static_cast<uint32_t>(slot_key_.size());
    packed_end_ = std::move(ends);
    packed_last_ = std::move(lasts);
    packed_ = std::move(bytes);
    recent_head_ = {};
    recent_ = {};
    packed_postings_ = postings;
    dead_postings_ = 0;
    rehash_slots();
}

void KeywordIndex::rebuild(std::span<const std::pair<uint64_t, std::string_view>> docs) {
    clear();
    if (docs.empty()) return;
    if (docs.size() >= kGone - 1) throw std::length_error("keyword index full");

    // Slots in the order given. Each part tokenizes a run of them against its own vocabulary.
    struct Part {
        Vocabulary vocab;
        std::vector<std::pair<uint32_t, uint32_t>> postings;  // (term, tf), text after text
        std::vector<uint32_t> ends;                           // per text: end in postings
        std::vector<uint32_t> lens;
    };
    const size_t n = docs.size();
    const size_t width = n < 1024 ? 1 : std::min(work_pool::width(), n / 512);
    std::vector<Part> parts(width);
    work_pool::run(width, [&](size_t p) {
        Part& part = parts[p];
        // Per term of the part: 1 + the last text holding it, and that text's posting.
        std::vector<uint32_t> seen, posting;
        const size_t begin = n * p / width, end = n * (p + 1) / width;
        for (size_t i = begin; i < end; ++i) {
            const auto text = static_cast<uint32_t>(i - begin + 1);
            uint64_t len = 0;
            for_each_term(docs[i].second, [&](std::string_view term) {
                ++len;
                uint32_t id = part.vocab.intern(term);
                if (id >= seen.size()) {
                    seen.resize(id + 1, 0);
                    posting.resize(id + 1);
                }
                if (seen[id] == text) {
                    ++part.postings[posting[id]].second;
                    return;
                }
                seen[id] = text;
                posting[id] = static_cast<uint32_t>(part.postings.size());
                part.postings.emplace_back(id, 1);
            });
            part.lens.push_back(static_cast<uint32_t>(std::min<uint64_t>(len, kNoId - 1)));
            part.ends.push_back(static_cast<uint32_t>(part.postings.size()));
        }
    });
    for (Part& part : parts) {
        std::vector<uint32_t> global(part.vocab.size());
        for (uint32_t t = 0; t < global.size(); ++t) global[t] = vocab_.intern(part.vocab.term(t));
        for (auto& posting : part.postings) posting.first = global[posting.first];
        part.vocab = {};
    }

    // Two passes in slot order: the size of every term's list, then the lists themselves.
    const size_t terms = vocab_.size();
    df_.assign(terms, 0);
    std::vector<uint32_t> last(terms, 0);
    std::vector<uint64_t> cursor(terms, 0);
    auto each = [&](auto&& f) {
        uint32_t slot = 0;
        for (const Part& part : parts) {
            size_t begin = 0;
            for (uint32_t end : part.ends) {
                for (size_t i = begin; i < end; ++i)
                    f(slot, part.postings[i].first, part.postings[i].second);
                begin = end;
                ++slot;
            }
        }
    };
    each([&](uint32_t slot, uint32_t term, uint32_t tf) {
        ++df_[term];
        cursor[term] += posting_size(slot - last[term], tf);
        last[term] = slot;
    });
    uint64_t total = 0;
    packed_end_.resize(terms);
    for (size_t t = 0; t < terms; ++t) {
        uint64_t size = cursor[t];
        cursor[t] = total;
        total += size;
        check_fits(total);
        packed_end_[t] = static_cast<uint32_t>(total);
    }
    packed_.resize(total);
    std::fill(last.begin(), last.end(), 0);
    each([&](uint32_t slot, uint32_t term, uint32_t tf) {
        cursor[term] =
            put_posting(packed_.data() + cursor[term], slot - last[term], tf) - packed_.data();
        last[term] = slot;
        ++packed_postings_;
    });

    packed_last_ = std::move(last);
    vocab_.shrink();
    slot_key_.resize(n);
    for (size_t i = 0; i < n; ++i) slot_key_[i] = docs[i].first;
    slot_len_.reserve(n);
    for (const Part& part : parts)
        slot_len_.insert(slot_len_.end(), part.lens.begin(), part.lens.end());
    for (uint32_t len : slot_len_) total_len_ += len;
    live_ = n;
    packed_slots_ = static_cast<uint32_t>(n);
    rehash_slots();
}

std::vector<KeywordHit> KeywordIndex::search(std::string_view query, size_t k) const {
    if (k == 0 || live_ == 0) return {};
    // The query's distinct known terms in order of first appearance, so that every score is
    // summed in an order that depends on the query alone.
    std::vector<std::pair<uint32_t, uint32_t>> found;  // (id, position)
    for_each_term(query, [&](std::string_view t) {
        uint32_t id = vocab_.find(t);
        if (id != kNone && df_[id] > 0) found.emplace_back(id, static_cast<uint32_t>(found.size()));
    });
    std::sort(found.begin(), found.end());
    found.erase(
        std::unique(found.begin(), found.end(), [](auto a, auto b) { return a.first == b.first; }),
        found.end());
    std::sort(found.begin(), found.end(), [](auto a, auto b) { return a.second < b.second; });
    if (found.empty()) return {};
    const double n = static_cast<double>(live_);
    const double avg_len = static_cast<double>(total_len_) / n;
    // k1 * (1 - b + b * len / avg_len) as fixed + per_term * len.
    const double fixed = kK1 * (1.0 - kB), per_term = kK1 * kB / avg_len;
    // The terms are scored in two halves (in query order), each summed in query order into its
    // own array, and the halves then added: the same sums whether the halves run one after the
    // other or at once (as they do when there are many postings to visit).
    struct Half {
        std::vector<float> score;
        std::vector<uint32_t> touched;
    };
    std::array<Half, 2> halves;
    // The split gives each half about as many postings to visit.
    size_t visits = 0, split = 0;
    for (const auto& entry : found) visits += df_[entry.first];
    for (size_t seen = 0; split < found.size() && 2 * seen < visits; ++split)
        seen += df_[found[split].first];
    auto score_half = [&](size_t h) {
        Half& half = halves[h];
        const size_t begin = h == 0 ? 0 : split, end = h == 0 ? split : found.size();
        if (begin < end) half.score.assign(slot_key_.size(), 0.0f);
        for (size_t i = begin; i < end; ++i) {
            const uint32_t term = found[i].first;
            const double df = df_[term];
            const double weight = std::log(1.0 + (n - df + 0.5) / (df + 0.5)) * (kK1 + 1.0);
            for_each_posting(term, [&](uint32_t slot, uint32_t tf) {
                uint32_t len = slot_len_[slot];
                if (len == kNone) return;
                if (half.score[slot] == 0.0f) half.touched.push_back(slot);
                half.score[slot] += static_cast<float>(weight * tf / (tf + fixed + per_term * len));
            });
        }
    };
    if (found.size() > 1 && visits >= kParallelVisits && work_pool::width() > 1) {
        work_pool::run(2, score_half);
    } else {
        score_half(0);
        score_half(1);
    }
    // A half without terms has no array and adds 0.
    auto of = [](const Half& half, uint32_t slot) {
        return half.score.empty() ? 0.0f : half.score[slot];
    };
    const auto& [first, second] = halves;
    std::vector<KeywordHit> hits;
    hits.reserve(first.touched.size() + second.touched.size());
    for (uint32_t slot : first.touched)
        hits.push_back({slot_key_[slot], first.score[slot] + of(second, slot)});
    for (uint32_t slot : second.touched)
        if (of(first, slot) == 0.0f) hits.push_back({slot_key_[slot], 0.0f + second.score[slot]});
    auto better = [](const KeywordHit& a, const KeywordHit& b) {
        return a.score != b.score ? a.score > b.score : a.key < b.key;
    };
    if (k < hits.size()) {
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(),
                          better);
        hits.resize(k);
    } else {
        std::sort(hits.begin(), hits.end(), better);
    }
    return hits;
}

size_t KeywordIndex::allocated_bytes() const {
    return vocab_.allocated_bytes() + df_.capacity() * sizeof(uint32_t) +
           slot_key_.capacity() * sizeof(uint64_t) + slot_len_.capacity() * sizeof(uint32_t) +
           packed_end_.capacity() * sizeof(uint32_t) + packed_.capacity() +
           recent_head_.capacity() * sizeof(uint32_t) + recent_.capacity() * sizeof(Recent) +
           packed_last_.capacity() * sizeof(uint32_t) + slot_table_.capacity() * sizeof(uint32_t);
}

}  // namespace ekke::vectordb
