/*
 * Tests the reader for binary shortlist files and the candidate ids built from them. A file,
 * little-endian, has 16 unread bytes, a u64 `first` of which the low 32 bits are kept, 8 more
 * unread bytes, the offset count W, the id count S, then W u64 offsets and S u32 ids; source id
 * t's list is ids from offsets[t] to offsets[t+1]. candidates takes ids 0 to first - 1, the lists
 * of the given source ids and, when shared, those ids themselves, removes repeats, sorts, and pads
 * with the smallest absent ids to a multiple of 8. An optional vocabulary limit makes any id at or
 * above it fault.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/fault.h"
#include "model/shortlist.h"

using namespace vantrel;
using Bytes = std::vector<std::uint8_t>;
using Ids = std::vector<std::uint32_t>;

namespace {

// Byte i holds bits 8i to 8i + 7, so put_u64(b, 1) appends 01 and seven zero bytes.
void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A shortlist file; `w`/`s` override the header counts. The unread header
// bytes hold junk to show they are not looked at.
Bytes shortlist_file(std::uint64_t first, const std::vector<std::uint64_t>& offsets, const Ids& ids,
                     std::optional<std::uint64_t> w = {}, std::optional<std::uint64_t> s = {}) {
    // 0xAB and 0xCD fill the bytes the reader skips, so reading them would corrupt first or the
    // counts and show up in the results.
    Bytes b(16, 0xAB);
    put_u64(b, first);
    b.insert(b.end(), 8, 0xCD);
    // The counts default to the real table sizes; w and s can claim other sizes to test mismatched
    // headers.
    put_u64(b, w.value_or(offsets.size()));
    put_u64(b, s.value_or(ids.size()));
    for (auto o : offsets) put_u64(b, o);
    for (auto id : ids) put_u32(b, id);
    return b;
}

// Source id t lists lists[t].
Shortlist from_lists(std::uint64_t first, const std::vector<Ids>& lists) {
    // Each list's end is the running total of ids, so n lists give n + 1 offsets, and W - 1 is the
    // last source id with a list.
    std::vector<std::uint64_t> offsets{0};
    Ids ids;
    for (const auto& l : lists) {
        ids.insert(ids.end(), l.begin(), l.end());
        offsets.push_back(ids.size());
    }
    return Shortlist::from_bytes(shortlist_file(first, offsets, ids));
}

Ids range(std::uint32_t from, std::uint32_t to) {
    Ids r(to - from);
    std::iota(r.begin(), r.end(), from);
    return r;
}

Ids concat(Ids a, const Ids& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only Fault is caught, so other exceptions still reach the test; exact messages can be compared
// against the "no fault" result.
template <class F>
std::string fault_of(F&& f) {
    try {
        f();
    } catch (const Fault& e) {
        return e.what();
    }
    return "no fault";
}

}  // namespace

TEST(Shortlist, ReadsTablesAndLow32BitsOfFirst) {
    // 0x1'0000'0004 has bit 32 set; dropping the upper half leaves first at 4.
    Bytes b = shortlist_file(0x1'0000'0004, {0, 2, 3}, {7, 8, 9});
    b.push_back(0x55);  // ignored
    const Shortlist s = Shortlist::from_bytes(b);
    EXPECT_EQ(s.first, 4u);
    EXPECT_EQ(s.offsets, (std::vector<std::uint64_t>{0, 2, 3}));
    EXPECT_EQ(s.ids, (Ids{7, 8, 9}));

    const Shortlist empty = Shortlist::from_bytes(shortlist_file(0, {}, {}));
    EXPECT_TRUE(empty.offsets.empty());
    EXPECT_TRUE(empty.ids.empty());
}

TEST(Shortlist, ShortBuffersAndAbsurdCountsFault) {
    const Bytes good = shortlist_file(3, {0, 1, 2}, {5, 6});
    // Every proper prefix of a valid file, down to zero bytes, must fault.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(fault_of([&] { Shortlist::from_bytes(Bytes(good.begin(), good.begin() + n)); }),
                  "no fault")
            << n;
    const std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const std::pair<std::uint64_t, std::uint64_t> counts[] = {
        {MAX, 2}, {3, MAX}, {1ull << 61, 2}, {3, 1ull << 62}, {4, 2}, {3, 3}};
    for (auto [w, s] : counts)
        EXPECT_NE(fault_of([&] { Shortlist::from_bytes(shortlist_file(3, {0, 1, 2}, {5, 6}, w, s)); }),
                  "no fault")
            << w << " " << s;
}

TEST(Shortlist, CandidatesTable) {
    const struct {
        const char* what;
        std::uint64_t first;
        std::vector<Ids> lists;
        Ids source;
        bool shared;
        Ids want;
    } cases[] = {
        {"nothing at all", 0, {}, {}, false, {}},
        {"first filled up to 8", 5, {}, {}, false, range(0, 8)},
        {"list beyond first", 8, {{}, {}, {}, {100, 3}}, {3}, false, concat(range(0, 15), {100})},
        {"same, shared", 8, {{}, {}, {}, {100, 3}}, {3}, true, concat(range(0, 15), {100})},
        {"shared source id without list", 0, {}, {42}, true, concat(range(0, 7), {42})},
        {"unshared source id without list", 0, {}, {42}, false, {}},
        {"empty list, shared", 0, {{}, {}}, {1}, true, range(0, 8)},
        {"empty list, unshared", 0, {{}, {}}, {1}, false, {}},
        // W = 3 here: source id 2 = W - 1 has no list.
        {"id W-1 has no list", 0, {{}, {}}, {2}, false, {}},
        {"repeats count once", 2, {{9, 1}, {9}}, {0, 1, 0, 1}, false, {0, 1, 2, 3, 4, 5, 6, 9}},
        {"fill skips present ids", 1, {{2, 3, 5}}, {0}, false, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"order does not matter", 0, {{30}, {20}, {10}}, {2, 0, 1}, true,
         {0, 1, 2, 3, 4, 10, 20, 30}},
        {"already a multiple of 8", 8, {}, {}, false, range(0, 8)},
    };
    // Without a limit the ids are sorted; with a vocabulary's, marked one bit
    // per id: both ways must build the same set.
    for (const auto& c : cases) {
        // Ids lie below 1000 in every case, so the limited call must return the same list. Example
        // "list beyond first": 0 to 7 plus 100 and 3 gives nine ids, padded by 8 to 14 to sixteen.
        const Shortlist s = from_lists(c.first, c.lists);
        EXPECT_EQ(s.candidates(c.source, c.shared), c.want) << c.what;
        EXPECT_EQ(s.candidates(c.source, c.shared, 1000), c.want) << c.what << ", marked";
    }
}

TEST(Shortlist, RepeatedLongListsCountOnce) {
    // Enough repeats of a long list to pass through the intermediate compaction.
    const Ids table = range(100, 1100);
    // Source 0 owns all 1000 ids; 200 repeats of it must yield each id once, and 1000 is already a
    // multiple of 8, so nothing is padded.
    const Shortlist s = Shortlist::from_bytes(shortlist_file(0, {0, table.size()}, table));
    EXPECT_EQ(s.candidates(Ids(200, 0), false), table);
    // 1100 is the largest id, 1099, plus one: the tightest limit that accepts them all.
    EXPECT_EQ(s.candidates(Ids(200, 0), false, 1100), table);
}

TEST(Shortlist, BadOffsetPairsFaultWhenUsed) {
    // Source 0: [2, 1) out of order; source 1: [1, 9) past the 3 ids.
    const Shortlist s = Shortlist::from_bytes(shortlist_file(0, {2, 1, 9}, {5, 6, 7}));
    EXPECT_EQ(fault_of([&] { s.candidates(Ids{0}, false); }),
              "shortlist offsets of source id 0 out of order (2, 1, 3 ids)");
    EXPECT_EQ(fault_of([&] { s.candidates(Ids{1}, true); }),
              "shortlist offsets of source id 1 out of order (1, 9, 3 ids)");
    // Source 2 would need a fourth offset, so it has no list rather than a faulty one.
    EXPECT_EQ(s.candidates(Ids{2}, false), Ids{});  // no list, no fault
    EXPECT_EQ(fault_of([&] { s.candidates(Ids{0}, false, 100); }),
              "shortlist offsets of source id 0 out of order (2, 1, 3 ids)");
}

TEST(Shortlist, IdLimitRejectsCandidatesOutsideTheVocabulary) {
    const Shortlist lists = from_lists(4, {{7}, {30}});
    // first 4 plus 7 gives {0, 1, 2, 3, 7}, padded by 4, 5 and 6 to eight ids, all below 8.
    EXPECT_EQ(lists.candidates(Ids{0}, false, 8), range(0, 8));
    EXPECT_EQ(fault_of([&] { lists.candidates(Ids{1}, false, 8); }),
              "shortlist candidate 30 out of range (vocabulary 8)");
    EXPECT_NE(fault_of([&] { lists.candidates(Ids{9}, true, 8); }), "no fault");
    // first 4 alone needs padding up to 7, which a vocabulary of 7 excludes.
    EXPECT_NE(fault_of([&] { lists.candidates(Ids{}, false, 7); }), "no fault");  // fill to 7
    // A vocabulary past the marked sets' bound sorts instead, with the same checks.
    const std::uint64_t past = Shortlist::MARKED_IDS + 1;
    // A limit past MARKED_IDS takes the sorting path and must give the same results and messages.
    EXPECT_EQ(lists.candidates(Ids{0}, false, past), range(0, 8));
    EXPECT_EQ(fault_of([&] { lists.candidates(Ids{1}, false, 20); }),
              "shortlist candidate 30 out of range (vocabulary 20)");

    // An absurd `first` is refused before anything is built.
    const Shortlist huge = Shortlist::from_bytes(shortlist_file(0xFFFF'FFFF, {}, {}));
    // first 0xFFFF'FFFF makes ids 0 to 4294967294 present; the fault names the largest of them,
    // against the 32000 limit, before any set is built.
    EXPECT_EQ(fault_of([&] { huge.candidates(Ids{}, false, 32000); }),
              "shortlist candidate 4294967294 out of range (vocabulary 32000)");
}
