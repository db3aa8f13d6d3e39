// The SentencePiece reader never fails, so any bytes give a vocabulary; then
// any text (well-formed UTF-8, as from Python) encodes to ids of that
// vocabulary (or its unknown id) and any ids decode to well-formed UTF-8.
//
// Input: section vocabulary, section text, the rest read as u32 ids.
#include "common/fuzz.h"
#include "text/spm.h"

namespace vantrel::fuzz {

std::string run(std::span<const std::uint8_t> data) {
    Input in(data);
    const auto model = in.section();
    const std::string text = utf8_only(as_text(in.section()));
    std::vector<std::uint32_t> ids;
    while (in.remaining() > 0) ids.push_back(in.u32());

    const SpmVocab vocab = SpmVocab::from_bytes(model);
    FUZZ_CHECK(vocab.size() <= model.size());
    FUZZ_CHECK(is_utf8(vocab.normalizer().normalize(text)));

    const auto encoded = vocab.encode(text);
    // A vocabulary without "<unk>" still answers uncovered characters with
    // unk_id 1, which a vocabulary of fewer than two pieces lacks.
    for (std::uint32_t id : encoded) FUZZ_CHECK(id < vocab.size() || id == vocab.unk_id());
    FUZZ_CHECK(is_utf8(vocab.decode(encoded)));
    FUZZ_CHECK(is_utf8(vocab.decode(ids)));
    return "accepted";
}

}  // namespace vantrel::fuzz
