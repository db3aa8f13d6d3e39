#include "text/spm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/internal/cursor.h"
#include "base/internal/utf8.h"

namespace vantrel {

namespace {

constexpr std::string_view META = "\xE2\x96\x81";  // U+2581, a space inside pieces
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr float UNKNOWN_PENALTY = 10.0f;

// ---------------------------------------------------------------- UTF-8 ----

// Byte length of the character led by `lead` in valid UTF-8.
inline std::size_t char_len(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The first character of valid UTF-8 `s` and its length.
std::pair<char32_t, std::size_t> first_char(std::string_view s) {
    const auto lead = static_cast<std::uint8_t>(s[0]);
    const std::size_t n = std::min(char_len(lead), s.size());
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[k]) & 0x3F);
    return {c, n};
}

// ---------------------------------------------------------------- protobuf ----

// One field of a protobuf message. Fixed-width and length-delimited values
// that run past the end are cut there.
struct Field {
    std::uint64_t number = 0;
    std::uint8_t wire = 0;
    std::uint64_t varint = 0;
    std::span<const std::uint8_t> bytes;
};

// The next field, or nothing when the data ends or a varint cannot be read.
std::optional<Field> next_field(Cursor& c) {
    const auto key = c.varint();
    if (!key) return std::nullopt;
    Field f;
    f.number = *key >> 3;
    f.wire = static_cast<std::uint8_t>(*key & 7);
    const auto take_cut = [&](std::uint64_t n) {
        return *c.take(std::min<std::uint64_t>(n, c.remaining()));
    };
    switch (f.wire) {
    case 0: {
        const auto v = c.varint();
        if (!v) return std::nullopt;
        f.varint = *v;
        break;
    }
    case 1: f.bytes = take_cut(8); break;
    case 2: {
        const auto len = c.varint();
        if (!len) return std::nullopt;
        f.bytes = take_cut(*len);
        break;
    }
    case 5: f.bytes = take_cut(4); break;
    default: break;  // groups and unknown wire types carry nothing we read
    }
    return f;
}

std::string_view as_chars(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

PieceType piece_type(std::uint64_t v) {
    return v >= 1 && v <= 6 ? static_cast<PieceType>(v) : PieceType::Normal;
}

struct Piece {
    std::string text;
    float score = 0;
    PieceType type = PieceType::Normal;
};

Piece read_piece(std::span<const std::uint8_t> message) {
    Piece p;
    Cursor c(message);
    while (auto f = next_field(c)) {
        if (f->number == 1 && f->wire == 2) {
            p.text = decode_utf8_lossy(as_chars(f->bytes));
        } else if (f->number == 2 && f->wire == 5) {
            p.score = 0;
            if (f->bytes.size() == 4) p.score = *Cursor(f->bytes).le<float>();
        } else if (f->number == 3 && f->wire == 0) {
            p.type = piece_type(f->varint);
        }
    }
    return p;
}

// precompiled_charsmap: u32 LE trie byte count T, T bytes of darts-clone
// units (u32 LE each), then the zero-terminated replacement pool.
void read_charsmap(std::span<const std::uint8_t> map, Normalizer& n) {
    Cursor c(map);
    const auto t = c.le<std::uint32_t>();
    if (!t || c.at_end()) return;
    const std::uint64_t trie_bytes = std::min<std::uint64_t>(*t, c.remaining());
    Cursor trie(*c.take(trie_bytes));
    n.trie.reserve(static_cast<std::size_t>(trie_bytes / 4));
    while (auto u = trie.le<std::uint32_t>()) n.trie.push_back(*u);
    n.normalized = std::string(as_chars(*c.take(c.remaining())));
}

Normalizer read_normalizer(std::span<const std::uint8_t> message) {
    Normalizer n;
    Cursor c(message);
    while (auto f = next_field(c)) {
        if (f->number == 2 && f->wire == 2) {
            n.trie.clear();
            n.normalized.clear();
            read_charsmap(f->bytes, n);
        } else if (f->wire == 0 && f->number >= 3 && f->number <= 5) {
            const bool on = f->varint != 0;
            if (f->number == 3) n.add_dummy_prefix = on;
            if (f->number == 4) n.remove_extra_whitespaces = on;
            if (f->number == 5) n.escape_whitespaces = on;
        }
    }
    return n;
}

// "<0x" hex digits ">" with an optional "+" before the digits, at most 255.
std::optional<std::uint8_t> parse_byte_piece(std::string_view text) {
    if (text.size() < 5 || !text.starts_with("<0x") || !text.ends_with('>')) return std::nullopt;
    std::string_view digits = text.substr(3, text.size() - 4);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned v = 0;
    for (char ch : digits) {
        unsigned d;
        if (ch >= '0' && ch <= '9') d = unsigned(ch - '0');
        else if (ch >= 'a' && ch <= 'f') d = unsigned(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') d = unsigned(ch - 'A' + 10);
        else return std::nullopt;
        v = v * 16 + d;
        if (v > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- candidates ----

// Double-array trie over the texts that segmentation may use: the child of
// slot n for byte c is slot base(n) + c, valid when that slot names n as its
// parent. One probe per byte, and a slot's parent, base and piece id share a
// cache line.
struct SpmVocab::Candidates {
    static constexpr std::uint32_t NONE = 0xffffffffu;
    struct Slot {
        std::uint32_t parent = NONE;  // NONE: free
        std::uint32_t base = 0;
        std::uint32_t id = NONE;      // the piece ending here, or NONE
        float score = 0;              // its score, kept beside it for the search
    };
    std::vector<Slot> slots;

    // The free slots as a doubly linked ring (head at index `head`), so the
    // search for a base visits free slots only.
    struct FreeSlots {
        static constexpr std::size_t SEARCH_LIMIT = 512;  // then append fresh slots
        std::vector<std::uint32_t> next, prev;
        std::uint32_t head = NONE;

        // Appends `extra` free slots, at the front of the search when
        // `first` (a fresh stretch fits almost anything; left at the back it
        // would sit unused behind fragments that fit nothing).
        void grow(std::vector<Slot>& slots, std::size_t extra, bool first = false) {
            const std::size_t from = slots.size();
            slots.resize(from + extra);
            next.resize(from + extra);
            prev.resize(from + extra);
            for (std::size_t k = from; k < from + extra; ++k) link(static_cast<std::uint32_t>(k));
            if (first && extra > 0) head = static_cast<std::uint32_t>(from);
        }
        void link(std::uint32_t k) {  // at the end of the ring
            if (head == NONE) {
                head = next[k] = prev[k] = k;
                return;
            }
            const std::uint32_t last = prev[head];
            next[last] = k;
            prev[k] = last;
            next[k] = head;
            prev[head] = k;
        }
        void take(std::vector<Slot>& slots, std::uint32_t k, std::uint32_t parent) {
            slots[k].parent = parent;
            if (next[k] == k) {
                head = NONE;
            } else {
                next[prev[k]] = next[k];
                prev[next[k]] = prev[k];
                if (head == k) head = next[k];
            }
        }
        template <class Kids>
        std::size_t find_base(std::vector<Slot>& slots, const Kids& kids) {
            const std::size_t first = kids.front().first;
            const auto fits = [&](std::size_t base) {
                for (const auto& k : kids) {
                    if (base + k.first >= slots.size()) grow(slots, base + k.first + 1 - slots.size() + 256);
                    if (slots[base + k.first].parent != NONE) return false;
                }
                return true;
            };
            std::uint32_t e = head;
            for (std::size_t tried = 0; e != NONE && tried < SEARCH_LIMIT; ++tried) {
                if (e > first && fits(e - first)) return e - first;
                e = next[e];
                if (e == head) break;
            }
            // Nothing near fits: start a fresh stretch past the end.
            const std::size_t base = slots.size();
            grow(slots, kids.back().first + 256, true);
            return base;
        }
    };

    Candidates(std::vector<std::pair<std::string_view, std::uint32_t>> entries,
               const std::vector<float>& scores) {
        std::sort(entries.begin(), entries.end());
        // Breadth-first over ranges of entries sharing a prefix of `depth`
        // bytes; each range is one node, placed at `slot`.
        struct Range {
            std::size_t lo, hi, depth;
            std::uint32_t slot;
        };
        FreeSlots free;
        free.grow(slots, 256);
        free.take(slots, 0, 0);  // the root is its own parent, so never free
        std::vector<Range> queue{{0, entries.size(), 0, 0}};
        std::vector<std::pair<std::uint8_t, Range>> kids;
        for (std::size_t q = 0; q < queue.size(); ++q) {
            auto [lo, hi, depth, at] = queue[q];
            if (lo < hi && entries[lo].first.size() == depth) {
                slots[at].id = entries[lo].second;
                slots[at].score = scores[entries[lo++].second];
            }
            kids.clear();
            while (lo < hi) {
                const auto b = static_cast<std::uint8_t>(entries[lo].first[depth]);
                std::size_t end = lo;
                while (end < hi && static_cast<std::uint8_t>(entries[end].first[depth]) == b) ++end;
                kids.push_back({b, {lo, end, depth + 1, 0}});
                lo = end;
            }
            if (kids.empty()) continue;
            const std::size_t base = free.find_base(slots, kids);
            slots[at].base = static_cast<std::uint32_t>(base);
            for (auto& [b, r] : kids) {
                r.slot = static_cast<std::uint32_t>(base + b);
                free.take(slots, r.slot, at);
                queue.push_back(r);
            }
        }
        while (!slots.empty() && slots.back().parent == NONE) slots.pop_back();
        slots.shrink_to_fit();
    }

    // Calls hit(end, id, score) for each candidate s[begin..end), end increasing.
    template <class F>
    void prefixes(std::string_view s, std::size_t begin, F&& hit) const {
        const Slot* const data = slots.data();
        const std::size_t size = slots.size();
        std::uint32_t node = 0;
        for (std::size_t k = begin; k < s.size(); ++k) {
            const std::size_t next = std::size_t(data[node].base) + static_cast<std::uint8_t>(s[k]);
            if (next >= size || data[next].parent != node) return;
            node = static_cast<std::uint32_t>(next);
            if (data[node].id != NONE) hit(k + 1, data[node].id, data[node].score);
        }
    }
};

// ---------------------------------------------------------------- normaliser ----

std::pair<std::string_view, std::size_t> Normalizer::normalize_prefix(std::string_view input) const {
    if (input.empty()) return {std::string_view(), 0};
    // darts-clone common-prefix search, keeping the longest match.
    const auto offset = [](std::uint32_t u) { return (u >> 10) << ((u & 0x200u) >> 6); };
    const auto label = [](std::uint32_t u) { return u & 0x800000FFu; };
    const auto has_leaf = [](std::uint32_t u) { return (u & 0x100u) != 0; };
    std::size_t match_len = 0;
    std::uint32_t match_value = 0;
    if (!trie.empty()) {
        const std::size_t units = trie.size();
        std::size_t node = offset(trie[0]);
        for (std::size_t k = 0; k < input.size(); ++k) {
            const auto c = static_cast<std::uint8_t>(input[k]);
            node ^= c;
            if (node >= units) break;
            const std::uint32_t unit = trie[node];
            if (label(unit) != c) break;
            node ^= offset(unit);
            if (has_leaf(unit)) {
                if (node >= units) break;
                match_value = trie[node] & 0x7FFFFFFFu;
                match_len = k + 1;
            }
        }
    }
    if (match_len > 0) {
        // A value at or past the pool's end names no bytes.
        std::string_view pool(normalized);
        if (match_value >= pool.size()) return {std::string_view(), match_len};
        pool.remove_prefix(match_value);
        return {pool.substr(0, pool.find('\0')), match_len};
    }
    const auto lead = static_cast<std::uint8_t>(input[0]);
    std::size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                    : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || n > input.size()) return {REPLACEMENT, 1};
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<std::uint8_t>(input[k]) & 0xC0) != 0x80) return {REPLACEMENT, 1};
    }
    return {input.substr(0, n), n};
}

std::string Normalizer::normalize(std::string_view text) const {
    if (remove_extra_whitespaces) {
        while (!text.empty()) {
            const auto [r, n] = normalize_prefix(text);
            if (r != " ") break;
            text.remove_prefix(n);
        }
    }
    std::string out;
    if (text.empty()) return out;
    out.reserve(3 * text.size() + META.size());
    const std::string_view space = escape_whitespaces ? META : std::string_view(" ");
    if (add_dummy_prefix) out.append(space);
    bool previous_is_space = remove_extra_whitespaces;
    // Only bytes from the input or the pool can break UTF-8; the meta symbol
    // cannot, so text whose other bytes are all ASCII needs no repair.
    bool non_ascii = false;
    // ASCII bytes other than the space that no rule starts with stay as they
    // are; a run of them is copied at once.
    const std::size_t units = trie.size();
    const std::size_t root = units ? (trie[0] >> 10) << ((trie[0] & 0x200u) >> 6) : 0;
    const auto plain = [&](char ch) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (c >= 0x80 || c == ' ') return false;
        const std::size_t node = root ^ c;
        return units == 0 || node >= units || (trie[node] & 0x800000FFu) != c;
    };
    while (!text.empty()) {
        std::size_t run = 0;
        while (run < text.size() && plain(text[run])) ++run;
        if (run > 0) {
            out.append(text.data(), run);
            previous_is_space = false;
            text.remove_prefix(run);
            continue;
        }
        auto [r, n] = normalize_prefix(text);
        if (previous_is_space) {
            while (r.starts_with(' ')) r.remove_prefix(1);
        }
        if (!r.empty()) {
            for (char ch : r) {
                if (ch == ' ') {
                    out.append(space);
                } else {
                    out.push_back(ch);
                    non_ascii |= (static_cast<std::uint8_t>(ch) & 0x80) != 0;
                }
            }
            previous_is_space = r.back() == ' ' && remove_extra_whitespaces;
        }
        text.remove_prefix(n);
    }
    if (remove_extra_whitespaces) {
        while (out.ends_with(space)) out.resize(out.size() - space.size());
    }
    if (non_ascii && !is_utf8(out)) out = decode_utf8_lossy(out);
    return out;
}

// ---------------------------------------------------------------- vocabulary ----

SpmVocab::SpmVocab() { finish(); }

SpmVocab SpmVocab::from_bytes(std::string_view bytes) {
    return from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SpmVocab SpmVocab::from_bytes(std::span<const std::uint8_t> bytes) {
    SpmVocab v;
    Cursor c(bytes);
    while (auto f = next_field(c)) {
        if (f->number == 1 && f->wire == 2) {
            Piece p = read_piece(f->bytes);
            v.pieces_.push_back(std::move(p.text));
            v.scores_.push_back(p.score);
            v.types_.push_back(p.type);
        } else if (f->number == 3 && f->wire == 2) {
            v.normalizer_ = read_normalizer(f->bytes);
        }
    }
    v.finish();
    return v;
}

void SpmVocab::finish() {
    collect_characters();
    piece_ids_.clear();
    piece_ids_.reserve(pieces_.size());
    max_piece_len_ = 1;
    min_score_ = std::numeric_limits<float>::max();
    for (std::uint32_t id = 0; id < pieces_.size(); ++id) {
        piece_ids_.insert_or_assign(pieces_[id], id);
        max_piece_len_ = std::max(max_piece_len_, pieces_[id].size());
        if (scores_[id] < min_score_) min_score_ = scores_[id];  // false for NaN
    }
    const auto find = [&](std::string_view t, std::uint32_t otherwise) {
        const std::int64_t id = piece_id(t);
        return id < 0 ? otherwise : static_cast<std::uint32_t>(id);
    };
    eos_id_ = find("</s>", 0);
    unk_id_ = find("<unk>", 1);

    std::fill(std::begin(byte_pieces_), std::end(byte_pieces_), -1);
    for (std::uint32_t id = 0; id < pieces_.size(); ++id) {
        if (types_[id] != PieceType::Byte) continue;
        if (auto b = parse_byte_piece(pieces_[id])) byte_pieces_[*b] = id;
    }

    std::vector<std::pair<std::string_view, std::uint32_t>> candidates;
    for (const auto& [text, id] : piece_ids_) {
        const PieceType t = types_[id];
        if (!text.empty() && (t == PieceType::Normal || t == PieceType::UserDefined)) {
            candidates.emplace_back(text, id);
        }
    }
    candidates_ = std::make_shared<const Candidates>(std::move(candidates), scores_);
}

std::int64_t SpmVocab::piece_id(std::string_view text) const {
    const auto it = piece_ids_.find(std::string(text));
    return it == piece_ids_.end() ? std::int64_t{-1} : std::int64_t{it->second};
}

void SpmVocab::collect_characters() {
    characters_.clear();
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        if (types_[id] != PieceType::Normal && types_[id] != PieceType::UserDefined) continue;
        std::string_view p = pieces_[id];
        while (!p.empty()) {
            const int len = utf8_sequence(p);
            if (len <= 0) break;  // not expected: pieces were made valid UTF-8 when read
            const std::string_view c = p.substr(0, static_cast<std::size_t>(len));
            if (c != META && !characters_.contains(c)) characters_.emplace(c);
            p.remove_prefix(c.size());
        }
    }
}

std::vector<std::uint32_t> SpmVocab::encode(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    const std::string s = normalizer_.normalize(text);
    if (!s.empty()) segment(s, ids);
    return ids;
}

// Best-score segmentation of normalised text `s` (valid UTF-8, not empty).
// Ties keep the earliest start; at equal start a piece beats the unknown step.
void SpmVocab::segment(std::string_view s, std::vector<std::uint32_t>& out) const {
    const std::size_t L = s.size();
    constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
    constexpr std::uint32_t NO_START = 0xffffffffu;
    struct Best {
        float score = NEG_INF;
        std::uint32_t start = NO_START;  // NO_START: no path ends here yet
        std::uint32_t id = 0;
    };
    std::vector<Best> best(L + 1);
    best[0].score = 0;
    const float unknown_score = min_score_ + -UNKNOWN_PENALTY;
    const Candidates& cand = *candidates_;

    for (std::size_t i = 0; i < L; i += char_len(static_cast<std::uint8_t>(s[i]))) {
        const float here = best[i].score;
        if (here == NEG_INF) continue;
        const auto start = static_cast<std::uint32_t>(i);
        cand.prefixes(s, i, [&](std::size_t j, std::uint32_t t, float score) {
            const float candidate = here + score;
            if (candidate > best[j].score) best[j] = {candidate, start, t};
        });
        const std::size_t j = std::min(L, i + char_len(static_cast<std::uint8_t>(s[i])));
        const float candidate = unknown_score + here;
        if (candidate > best[j].score) best[j] = {candidate, start, unk_id_};
    }
    if (best[L].start == NO_START) return;

    for (std::size_t p = L; best[p].start != NO_START;) {
        const std::size_t i = best[p].start;
        const std::uint32_t t = best[p].id;
        if (t == unk_id_) {
            bool any = false;
            for (std::size_t k = p; k-- > i;) {
                const std::int64_t b = byte_pieces_[static_cast<std::uint8_t>(s[k])];
                if (b >= 0) {
                    out.push_back(static_cast<std::uint32_t>(b));
                    any = true;
                }
            }
            if (!any) out.push_back(unk_id_);
        } else {
            out.push_back(t);
        }
        p = i;
    }
    std::reverse(out.begin(), out.end());
}

std::string SpmVocab::decode(std::span<const std::uint32_t> ids) const {
    std::string text;
    // Consecutive byte pieces spell UTF-8 together: a character split over
    // several of them only becomes text once its bytes are joined.
    std::string bytes;
    for (std::uint32_t id : ids) {
        if (id >= pieces_.size()) continue;
        const PieceType t = types_[id];
        if (t == PieceType::Unknown || t == PieceType::Control) continue;
        if (t == PieceType::Byte) {
            if (auto b = parse_byte_piece(pieces_[id])) {
                bytes.push_back(static_cast<char>(*b));
                continue;
            }
        }
        append_utf8_lossy(text, bytes);
        bytes.clear();
        text.append(pieces_[id]);
    }
    append_utf8_lossy(text, bytes);

    std::string out;
    out.reserve(text.size());
    std::string_view rest(text);
    bool leading = true;
    while (!rest.empty()) {
        if (rest.starts_with(META)) {
            rest.remove_prefix(META.size());
            if (!leading) out.push_back(' ');
            continue;
        }
        if (leading) {
            const auto [c, n] = first_char(rest);
            if (is_white_space(c)) {
                rest.remove_prefix(n);
                continue;
            }
            leading = false;
        }
        out.push_back(rest.front());
        rest.remove_prefix(1);
    }
    return out;
}

}  // namespace vantrel
