#pragma once
// A keyword index of texts by key, ranked with BM25, held in memory only.
//
// Terms. A text is cut into words: runs of ASCII letters, digits and '_' and of non-ASCII
// characters other than punctuation and symbols. Every word is split into parts at '_', at
// a lower-case letter followed by a capital ("projectStore"), before the last capital of a
// run followed by a lower-case letter ("HTTPServer" -> "HTTP", "Server") and between letters
// and digits ("sha256" -> "sha", "256"). The parts are terms, and so is the whole word with
// its parts joined ("switch_to" -> "switch", "to", "switchto"), so a name is found by any
// of its parts, by its words written apart ("project store") and by itself however it is
// spelled (ProjectStore, projectstore, project_store). Only ASCII letters are folded to lower
// case. A term keeps at most its first 64 bytes; a word of more than 16 parts (a hash, an
// encoded blob) is indexed only whole.
//
// Ranking. BM25 with k1 = 1.2 and b = 0.75: a text's score is the sum over the distinct
// terms of the query of idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * len / avg_len)), where
// tf counts the term in the text, len counts the text's terms (repeats included), avg_len is
// the mean len over the index and idf = ln(1 + (N - n + 0.5) / (n + 0.5)) for N texts of
// which n hold the term. Best first; equal scores by lower key. Scores depend only on the
// texts indexed, never on the order of the changes that led there.
//
// Storage. Texts take dense 32-bit slots. Postings (slot, tf) are kept per term in one
// packed byte array (delta-coded variable-length integers); postings added since the last
// packing sit in one small array of per-term chains, and removed texts are marked dead.
// Once the additions and removals since the last packing reach an eighth of the postings,
// everything is packed again (the slots renumbered by key, terms no text holds dropped).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ekke::vectordb {

// The terms of `text` in order (repeats kept): each word's parts, then the joined word
// when it has more than one part.
std::vector<std::string> keyword_terms(std::string_view text);

struct KeywordHit {
    uint64_t key;
    float score;
};

class KeywordIndex {
  public:
    static constexpr double kK1 = 1.2;
    static constexpr double kB = 0.75;

    // Indexes `text` under `key`, which must not be indexed already.
    void add(uint64_t key, std::string_view text);
    // Removes the text under `key`; `text` must be the text it was added with (its terms
    // are found again from it). False when nothing is indexed under `key`.
    bool remove(uint64_t key, std::string_view text);
    void clear();
    // Replaces the contents by the given texts (keys distinct), tokenized in parallel.
    void rebuild(std::span<const std::pair<uint64_t, std::string_view>> docs);

    // The `k` best-scoring texts holding at least one term of `query`, best first.
    std::vector<KeywordHit> search(std::string_view query, size_t k) const;

    size_t size() const { return live_; }
    bool contains(uint64_t key) const { return find_slot(key) != kNone; }
    // Bytes the index has allocated (the map of recently added keys estimated).
    size_t allocated_bytes() const;

  private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // Terms by id: their bytes back to back and an open-addressing table of ids.
    class Vocabulary {
      public:
        uint32_t find(std::string_view term) const;
        uint32_t intern(std::string_view term);  // the term's id, added when missing
        std::string_view term(uint32_t id) const;
        size_t size() const { return ends_.size(); }
        size_t allocated_bytes() const;

      private:
        size_t probe_start(std::string_view term) const;
        void grow();

        std::string chars_;
        std::vector<uint32_t> ends_;   // end of term i in chars_; it starts at the end of i - 1
        std::vector<uint32_t> table_;  // term ids, kNone when free; size a power of two
    };

    // A posting added since the last packing; `next` is the term's previous one (or kNone).
    struct Recent {
        uint32_t slot, tf, next;
    };

    uint32_t find_slot(uint64_t key) const;
    template <class F>
    void for_each_posting(uint32_t term, F&& f) const;
    void pack_if_due();
    void pack();

    Vocabulary vocab_;
    std::vector<uint32_t> df_;  // per term: live texts holding it

    std::vector<uint64_t> slot_key_;
    std::vector<uint32_t> slot_len_;  // terms in the text, kNone once removed
    uint32_t packed_slots_ = 0;       // slots [0, packed_slots_) are in key order
    std::unordered_map<uint64_t, uint32_t> recent_slot_;  // live slots from packed_slots_ on

    std::vector<uint32_t> packed_end_;  // per packed term: end of its postings in packed_
    std::vector<uint8_t> packed_;
    std::vector<uint32_t> recent_head_;  // per term: its last recent posting, or kNone
    std::vector<Recent> recent_;

    size_t live_ = 0;
    uint64_t total_len_ = 0;
    size_t packed_postings_ = 0;  // postings in packed_, dead ones included
    size_t dead_postings_ = 0;    // postings of removed texts not yet packed away
};

}  // namespace ekke::vectordb
