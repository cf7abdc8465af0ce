#include "vectordb/keyword_index.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "util/work_pool.hpp"

namespace ekke::vectordb {

namespace {

constexpr uint32_t kNoId = UINT32_MAX;
constexpr size_t kMaxTermBytes = 64;
constexpr size_t kMaxParts = 16;
// Packing is not worth it for fewer changed postings than this.
constexpr size_t kMinChurn = size_t{1} << 16;

// ---- terms ----

// Punctuation and symbols outside ASCII separate words like ASCII punctuation does.
bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    if (c < 0xC0 || c == 0xD7 || c == 0xF7)
        return false;                              // Latin-1 signs, multiplication, division
    if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, arrows, math, shapes
    if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
    if (c >= 0xFE10 && c <= 0xFE6F) return false;  // vertical and small forms
    if (c == 0xFEFF || (c >= 0xFF01 && c <= 0xFF0F)) return false;  // BOM, full-width signs
    if (c >= 0x1F000 && c <= 0x1FAFF) return false;                 // emoji and pictographs
    return true;
}

// The code point at byte `i` and its length; a byte that starts no well-formed sequence is
// reported invalid with length 1 (and separates words).
struct CodePoint {
    char32_t c;
    size_t len;
    bool valid;
};

CodePoint decode(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, true};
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

enum class CharClass : uint8_t { Upper, Lower, Digit, Under };

CharClass classify(char32_t c) {
    if (c >= 'A' && c <= 'Z') return CharClass::Upper;
    if (c >= '0' && c <= '9') return CharClass::Digit;
    if (c == '_') return CharClass::Under;
    return CharClass::Lower;  // a-z and every non-ASCII letter
}

void append_lower(std::string& out, std::string_view part) {
    for (char ch : part) {
        if (out.size() == kMaxTermBytes) return;
        out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    }
}

// Calls emit(term) for every term of `text`, in order.
template <class Emit>
void for_each_term(std::string_view text, Emit&& emit) {
    struct Mark {
        size_t at;
        CharClass cls;
    };
    std::vector<Mark> marks;
    std::vector<std::pair<size_t, size_t>> parts;
    std::string term, joined;
    auto emit_word = [&](std::string_view word) {
        parts.clear();
        bool open = false;
        for (size_t j = 0; j < marks.size(); ++j) {
            CharClass c = marks[j].cls;
            if (c == CharClass::Under) {
                if (open) parts.back().second = marks[j].at;
                open = false;
                continue;
            }
            if (open) {
                CharClass p = marks[j - 1].cls;
                bool cut = (p == CharClass::Lower && c == CharClass::Upper) ||
                           (p == CharClass::Upper && c == CharClass::Upper &&
                            j + 1 < marks.size() && marks[j + 1].cls == CharClass::Lower) ||
                           ((p == CharClass::Digit) != (c == CharClass::Digit));
                if (!cut) continue;
                parts.back().second = marks[j].at;
            }
            parts.emplace_back(marks[j].at, word.size());
            open = true;
        }
        if (parts.empty()) return;
        joined.clear();
        for (auto [b, e] : parts) append_lower(joined, word.substr(b, e - b));
        if (parts.size() > 1 && parts.size() <= kMaxParts)
            for (auto [b, e] : parts) {
                term.clear();
                append_lower(term, word.substr(b, e - b));
                emit(std::string_view(term));
            }
        emit(std::string_view(joined));
    };
    size_t i = 0;
    while (i < text.size()) {
        CodePoint cp = decode(text, i);
        if (!cp.valid || !is_word_char(cp.c)) {
            i += cp.len;
            continue;
        }
        size_t start = i;
        marks.clear();
        while (i < text.size()) {
            cp = decode(text, i);
            if (!cp.valid || !is_word_char(cp.c)) break;
            marks.push_back({i - start, classify(cp.c)});
            i += cp.len;
        }
        emit_word(text.substr(start, i - start));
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
    if (bytes >= kNoId) throw std::length_error("keyword index over 4 GiB of postings");
}

}  // namespace

std::vector<std::string> keyword_terms(std::string_view text) {
    std::vector<std::string> out;
    for_each_term(text, [&](std::string_view term) { out.emplace_back(term); });
    return out;
}

// ---- vocabulary ----

size_t KeywordIndex::Vocabulary::probe_start(std::string_view term) const {
    return std::hash<std::string_view>{}(term) & (table_.size() - 1);
}

uint32_t KeywordIndex::Vocabulary::find(std::string_view term) const {
    if (table_.empty()) return kNone;
    for (size_t i = probe_start(term);; i = (i + 1) & (table_.size() - 1)) {
        uint32_t id = table_[i];
        if (id == kNone || this->term(id) == term) return id;
    }
}

uint32_t KeywordIndex::Vocabulary::intern(std::string_view term) {
    if ((ends_.size() + 1) * 4 > table_.size() * 3) grow();  // at most three quarters full
    for (size_t i = probe_start(term);; i = (i + 1) & (table_.size() - 1)) {
        uint32_t id = table_[i];
        if (id != kNone && this->term(id) == term) return id;
        if (id != kNone) continue;
        check_fits(chars_.size() + term.size());
        chars_.append(term);
        ends_.push_back(static_cast<uint32_t>(chars_.size()));
        table_[i] = static_cast<uint32_t>(ends_.size() - 1);
        return table_[i];
    }
}

std::string_view KeywordIndex::Vocabulary::term(uint32_t id) const {
    uint32_t begin = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(chars_).substr(begin, ends_[id] - begin);
}

void KeywordIndex::Vocabulary::grow() {
    table_.assign(std::max<size_t>(16, table_.size() * 2), kNone);
    for (uint32_t id = 0; id < ends_.size(); ++id) {
        size_t i = probe_start(term(id));
        while (table_[i] != kNone) i = (i + 1) & (table_.size() - 1);
        table_[i] = id;
    }
}

size_t KeywordIndex::Vocabulary::allocated_bytes() const {
    size_t chars = chars_.capacity() > std::string().capacity() ? chars_.capacity() + 1 : 0;
    return chars + ends_.capacity() * sizeof(uint32_t) + table_.capacity() * sizeof(uint32_t);
}

// ---- the index ----

uint32_t KeywordIndex::find_slot(uint64_t key) const {
    if (auto it = recent_slot_.find(key); it != recent_slot_.end()) return it->second;
    auto end = slot_key_.begin() + packed_slots_;
    auto it = std::lower_bound(slot_key_.begin(), end, key);
    if (it == end || *it != key) return kNone;
    auto slot = static_cast<uint32_t>(it - slot_key_.begin());
    return slot_len_[slot] == kNone ? kNone : slot;
}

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
    if (slot_key_.size() >= kNone - 1) pack();
    if (slot_key_.size() >= kNone - 1) throw std::length_error("keyword index full");
    std::vector<std::pair<uint32_t, uint32_t>> terms;
    uint32_t len =
        count_terms(text, [&](std::string_view term) { return vocab_.intern(term); }, terms);
    auto slot = static_cast<uint32_t>(slot_key_.size());
    slot_key_.push_back(key);
    slot_len_.push_back(len);
    recent_slot_.insert_or_assign(key, slot);
    df_.resize(vocab_.size(), 0);
    recent_head_.resize(vocab_.size(), kNone);
    for (auto [term, tf] : terms) {
        ++df_[term];
        recent_.push_back({slot, tf, recent_head_[term]});
        recent_head_[term] = static_cast<uint32_t>(recent_.size() - 1);
    }
    ++live_;
    total_len_ += len;
    pack_if_due();
}

bool KeywordIndex::remove(uint64_t key, std::string_view text) {
    uint32_t slot = find_slot(key);
    if (slot == kNone) return false;
    std::vector<std::pair<uint32_t, uint32_t>> terms;
    count_terms(text, [&](std::string_view term) { return vocab_.find(term); }, terms);
    for (auto [term, tf] : terms)
        if (df_[term] > 0) --df_[term];
    dead_postings_ += terms.size();
    total_len_ -= slot_len_[slot];
    slot_len_[slot] = kNone;
    if (slot >= packed_slots_) recent_slot_.erase(key);
    if (--live_ == 0) {
        clear();
        return true;
    }
    pack_if_due();
    return true;
}

void KeywordIndex::clear() {
    // Swapped out, not assigned: a string keeps its buffer when assigned a short one.
    KeywordIndex empty;
    std::swap(*this, empty);
}

void KeywordIndex::pack_if_due() {
    size_t churn = recent_.size() + dead_postings_;
    if (churn >= std::max(kMinChurn, (packed_postings_ + recent_.size()) / 8)) pack();
}

void KeywordIndex::pack() {
    // Live slots renumbered in key order; packed lists stay in order under the renumbering,
    // since packed slots are in key order already.
    std::vector<uint32_t> order;
    order.reserve(live_);
    for (uint32_t s = 0; s < slot_key_.size(); ++s)
        if (slot_len_[s] != kNone) order.push_back(s);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return slot_key_[a] < slot_key_[b]; });
    std::vector<uint32_t> renumber(slot_key_.size(), kNone);
    for (uint32_t i = 0; i < order.size(); ++i) renumber[order[i]] = i;

    Vocabulary vocab;
    std::vector<uint32_t> df, ends;
    std::vector<uint8_t> bytes;
    bytes.reserve(packed_.size() + recent_.size() * 2);
    size_t postings = 0;
    std::vector<std::pair<uint32_t, uint32_t>> list;
    for (uint32_t term = 0; term < vocab_.size(); ++term) {
        // Packed postings come first, already in order; recent ones are sorted and merged in.
        list.clear();
        size_t from_packed = 0;
        for_each_posting(term, [&](uint32_t slot, uint32_t tf) {
            if (renumber[slot] == kNone) return;
            list.emplace_back(renumber[slot], tf);
            if (slot < packed_slots_) ++from_packed;
        });
        if (list.empty()) continue;  // no live text holds the term any more
        if (list.size() > from_packed) {
            auto middle = list.begin() + static_cast<std::ptrdiff_t>(from_packed);
            std::sort(middle, list.end());
            std::inplace_merge(list.begin(), middle, list.end());
        }
        vocab.intern(vocab_.term(term));
        df.push_back(static_cast<uint32_t>(list.size()));
        size_t at = bytes.size();
        size_t need = 0;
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
        postings += list.size();
    }

    std::vector<uint64_t> keys(order.size());
    std::vector<uint32_t> lens(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        keys[i] = slot_key_[order[i]];
        lens[i] = slot_len_[order[i]];
    }
    bytes.shrink_to_fit();
    vocab_ = std::move(vocab);
    df_ = std::move(df);
    slot_key_ = std::move(keys);
    slot_len_ = std::move(lens);
    packed_slots_ = static_cast<uint32_t>(slot_key_.size());
    packed_end_ = std::move(ends);
    packed_ = std::move(bytes);
    recent_slot_ = {};
    recent_head_ = {};
    recent_ = {};
    packed_postings_ = postings;
    dead_postings_ = 0;
}

void KeywordIndex::rebuild(std::span<const std::pair<uint64_t, std::string_view>> docs) {
    clear();
    if (docs.empty()) return;
    if (docs.size() >= kNone) throw std::length_error("keyword index full");
    std::vector<uint32_t> order(docs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return docs[a].first < docs[b].first; });

    // Each part tokenizes a run of slots against its own vocabulary.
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
        std::vector<std::pair<uint32_t, uint32_t>> terms;
        for (size_t i = n * p / width; i < n * (p + 1) / width; ++i) {
            part.lens.push_back(count_terms(
                docs[order[i]].second,
                [&](std::string_view term) { return part.vocab.intern(term); }, terms));
            part.postings.insert(part.postings.end(), terms.begin(), terms.end());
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

    slot_key_.resize(n);
    for (size_t i = 0; i < n; ++i) slot_key_[i] = docs[order[i]].first;
    slot_len_.reserve(n);
    for (const Part& part : parts)
        slot_len_.insert(slot_len_.end(), part.lens.begin(), part.lens.end());
    for (uint32_t len : slot_len_) total_len_ += len;
    live_ = n;
    packed_slots_ = static_cast<uint32_t>(n);
}

std::vector<KeywordHit> KeywordIndex::search(std::string_view query, size_t k) const {
    if (k == 0 || live_ == 0) return {};
    // The query's distinct known terms in order of first appearance, so that every score is
    // summed in an order that depends on the query alone.
    std::vector<uint32_t> terms;
    for_each_term(query, [&](std::string_view t) {
        uint32_t id = vocab_.find(t);
        if (id != kNone && df_[id] > 0 && std::find(terms.begin(), terms.end(), id) == terms.end())
            terms.push_back(id);
    });
    if (terms.empty()) return {};
    const double n = static_cast<double>(live_);
    const double avg_len = static_cast<double>(total_len_) / n;
    std::vector<double> score(slot_key_.size(), 0.0);
    std::vector<uint32_t> touched;
    for (uint32_t term : terms) {
        const double df = df_[term];
        const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
        for_each_posting(term, [&](uint32_t slot, uint32_t tf) {
            uint32_t len = slot_len_[slot];
            if (len == kNone) return;
            const double norm = kK1 * (1.0 - kB + kB * static_cast<double>(len) / avg_len);
            if (score[slot] == 0.0) touched.push_back(slot);
            score[slot] += idf * tf * (kK1 + 1.0) / (tf + norm);
        });
    }
    std::vector<KeywordHit> hits;
    hits.reserve(touched.size());
    for (uint32_t slot : touched)
        hits.push_back({slot_key_[slot], static_cast<float>(score[slot])});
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
    // A node of the map holds the next pointer and the (key, slot) pair, 24 bytes allocated
    // as 32 by malloc; an empty map's one bucket is inside the map.
    size_t buckets = recent_slot_.bucket_count() > 1 ? recent_slot_.bucket_count() : 0;
    size_t map = buckets * sizeof(void*) + recent_slot_.size() * 32;
    return vocab_.allocated_bytes() + df_.capacity() * sizeof(uint32_t) +
           slot_key_.capacity() * sizeof(uint64_t) + slot_len_.capacity() * sizeof(uint32_t) +
           packed_end_.capacity() * sizeof(uint32_t) + packed_.capacity() +
           recent_head_.capacity() * sizeof(uint32_t) + recent_.capacity() * sizeof(Recent) + map;
}

}  // namespace ekke::vectordb
