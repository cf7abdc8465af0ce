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
// Storage. Texts take dense 32-bit slots, found by key through an open-addressing table of
// slot numbers. Postings (slot, tf) are kept per term in one packed byte array (delta-coded
// variable-length integers, one or two bytes for most); postings of texts added since are
// chained per term in one small array, merged into the packed lists once they reach a
// thirty-second of them (appended: later slots come after every packed one). A removed
// text's slot is marked dead; once the dead postings reach a quarter of the packed ones,
// everything is rewritten without them (slots renumbered, terms no text holds dropped).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
    // Bytes the index has allocated.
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
        // Gives back the spare capacity of the terms' bytes (once they are all in).
        void shrink() {
            chars_.shrink_to_fit();
            ends_.shrink_to_fit();
        }

      private:
        static constexpr uint64_t kEmpty = UINT64_MAX;
        static uint64_t hash(std::string_view term);
        void grow();

        std::string chars_;
        std::vector<uint32_t> ends_;   // end of term i in chars_; it starts at the end of i - 1
        std::vector<uint64_t> table_;  // (hash's high half, id), kEmpty when free; 2^n long
    };

    // A posting added since the last merge; `next` is the term's previous one (or kNone).
    struct Recent {
        uint32_t slot, tf, next;
    };

    static constexpr uint32_t kGone = kNone - 1;  // a slot table entry whose text was removed

    // The entry of the slot table holding `key`, or SIZE_MAX.
    size_t find_entry(uint64_t key) const;
    uint32_t find_slot(uint64_t key) const;
    void place_slot(uint32_t slot);
    void rehash_slots();
    template <class F>
    void for_each_posting(uint32_t term, F&& f) const;
    void merge_recent();
    void compact();

    Vocabulary vocab_;
    std::vector<uint32_t> df_;  // per term: live texts holding it

    std::vector<uint64_t> slot_key_;
    std::vector<uint32_t> slot_len_;  // terms in the text, kNone once removed
    // Live slots by key: open addressing over slot numbers (kNone free, kGone removed).
    std::vector<uint32_t> slot_table_;
    size_t slot_table_used_ = 0;  // entries not free

    // Postings of slots [0, packed_slots_), per term in slot order.
    uint32_t packed_slots_ = 0;
    std::vector<uint32_t> packed_end_;   // per term: end of its postings in packed_
    std::vector<uint32_t> packed_last_;  // per term: the slot of its last packed posting
    std::vector<uint8_t> packed_;
    // Postings of the later slots, per term a chain, newest first.
    std::vector<uint32_t> recent_head_;  // per term: its newest recent posting, or kNone
    std::vector<Recent> recent_;

    size_t live_ = 0;
    uint64_t total_len_ = 0;
    size_t packed_postings_ = 0;  // postings in packed_, dead ones included
    size_t dead_postings_ = 0;    // postings in packed_ of removed texts
};

}  // namespace ekke::vectordb
