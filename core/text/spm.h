// A SentencePiece vocabulary: reads the serialized model (protobuf wire
// format), turns text into piece ids by the unigram best-score segmentation
// and turns ids back into text. Immutable once built; safe to share between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel {

// The piece types as stored in the model file; any other stored value, or
// none, reads as Normal.
enum class PieceType : std::uint8_t {
    Normal = 1,
    Unknown = 2,
    Control = 3,
    UserDefined = 4,
    Unused = 5,
    Byte = 6,
};

// The model's precompiled character map and its three whitespace flags.
struct Normalizer {
    // darts-clone double array; empty means no rules.
    std::vector<std::uint32_t> trie;
    // Replacement strings, each ending at a zero byte; trie values index it.
    std::string normalized;
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    bool escape_whitespaces = true;

    // The replacement for the start of `input` (a view into the pool, into
    // `input` itself, or of U+FFFD) and how many bytes of `input` it stands
    // for; nothing and 0 for empty input.
    std::pair<std::string_view, std::size_t> normalize_prefix(std::string_view input) const;

    // The whole normalisation ahead of segmentation: the rules above, the
    // meta symbol for spaces, the whitespace flags; always valid UTF-8.
    std::string normalize(std::string_view text) const;
};

class SpmVocab {
public:
    // A vocabulary without pieces, as read from an empty file.
    SpmVocab();
    // Never fails: a damaged file gives whatever could be read.
    static SpmVocab from_bytes(std::span<const std::uint8_t> bytes);
    static SpmVocab from_bytes(std::string_view bytes);

    // Piece ids of `text`; no end-of-sentence id is added.
    std::vector<std::uint32_t> encode(std::string_view text) const;
    // The text of `ids`; ids past the last piece are ignored.
    std::string decode(std::span<const std::uint32_t> ids) const;

    // The tables as read; `id` must be below size().
    std::size_t size() const { return pieces_.size(); }
    const std::string& piece(std::uint32_t id) const { return pieces_[id]; }
    PieceType type(std::uint32_t id) const { return types_[id]; }
    float score(std::uint32_t id) const { return scores_[id]; }
    const Normalizer& normalizer() const { return normalizer_; }
    std::uint32_t eos_id() const { return eos_id_; }
    std::uint32_t unk_id() const { return unk_id_; }
    std::size_t max_piece_len() const { return max_piece_len_; }
    float min_score() const { return min_score_; }
    // The id of the byte piece standing for `byte`, or -1.
    std::int64_t byte_piece(std::uint8_t byte) const { return byte_pieces_[byte]; }
    // The id whose text is `text` (the later of equal texts), or -1.
    std::int64_t piece_id(std::string_view text) const;
    // The characters of the normal and user-defined pieces, each as its
    // UTF-8 bytes, the word-start symbol aside: what the model reads and
    // writes as itself. Any other character goes through byte pieces.
    const std::set<std::string, std::less<>>& characters() const { return characters_; }

private:
    struct Candidates;  // the segmentation lookup, built once in finish()

    std::vector<std::string> pieces_;
    std::vector<PieceType> types_;
    std::vector<float> scores_;
    Normalizer normalizer_;
    std::unordered_map<std::string, std::uint32_t> piece_ids_;
    std::int64_t byte_pieces_[256];
    std::size_t max_piece_len_ = 1;
    std::uint32_t eos_id_ = 0;
    std::uint32_t unk_id_ = 1;
    float min_score_ = 0;
    std::shared_ptr<const Candidates> candidates_;
    std::set<std::string, std::less<>> characters_;

    void finish();
    void collect_characters();
    void segment(std::string_view s, std::vector<std::uint32_t>& out) const;
};

}  // namespace vantrel
