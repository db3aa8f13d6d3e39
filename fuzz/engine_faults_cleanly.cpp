// The whole path from untrusted bytes to a translation: model weights,
// both vocabularies, an optional shortlist and the text. A damaged model or
// shortlist must be refused with a message or fault on use; nothing may
// read out of bounds or allocate by a size the file merely claims.
//
// Input: u8 flags, then sections model, source vocabulary, target vocabulary
// (bit 0: shared, no section), shortlist (bit 1), the rest is the text
// (ill-formed UTF-8 dropped, as only str reaches the engine); bit 2 translates
// the long-text way.
#include "common/fuzz.h"
#include "engine/engine.h"

namespace vantrel::fuzz {

std::string run(std::span<const std::uint8_t> data) {
    Input in(data);
    const std::uint8_t flags = in.u8();
    const auto model = in.section();
    const auto src = in.section();
    const auto trg = (flags & 1) ? src : in.section();
    const bool with_shortlist = flags & 2;
    const auto shortlist = with_shortlist ? in.section() : std::span<const std::uint8_t>();
    const std::string text = utf8_only(as_text(in.rest()));

    // The weights alone, as Weights::from_bytes is also reached on its own.
    auto weights = Weights::from_bytes(model);
    auto engine = Engine::from_bytes(model, src, trg);
    if (!weights) {
        FUZZ_CHECK(!engine);
        return weights.error().message;
    }
    if (!engine) return engine.error().message;
    if (with_shortlist) {
        auto with = std::move(*engine).with_shortlist(shortlist);
        if (!with) return with.error().message;
        engine = std::move(with);
    }

    // A model that was built translates: a fault here is a check that
    // construction missed.
    std::string out;
    try {
        out = (flags & 4) ? engine->translate_long(text) : engine->translate(text);
    } catch (const Fault&) {
        FUZZ_CHECK(!"a built engine faulted on translation");
    }
    FUZZ_CHECK(is_utf8(out));
    return "accepted";
}

}  // namespace vantrel::fuzz
