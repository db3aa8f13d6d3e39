// The model container reader on arbitrary bytes: every item it accepts lies
// inside the buffer and holds exactly its bytes, and typed access to an item
// never reads past its data.
#include "common/fuzz.h"
#include "model/model.h"

namespace vantrel::fuzz {

std::string run(std::span<const std::uint8_t> data) {
    const auto layout = Model::parse_layout(data);
    const auto model = Model::from_bytes(data);
    if (!layout) {
        FUZZ_CHECK(!model);
        return model.error().message;
    }
    if (!model) return model.error().message;  // an unknown type code
    FUZZ_CHECK(model->items.size() == layout->size());
    for (std::size_t i = 0; i < layout->size(); ++i) {
        const ItemLayout& l = (*layout)[i];
        const ModelItem& item = model->items[i];
        FUZZ_CHECK(l.data_offset <= data.size() && l.data_length <= data.size() - l.data_offset);
        FUZZ_CHECK(item.data.size() == l.data_length);
        FUZZ_CHECK(std::equal(item.data.begin(), item.data.end(), data.begin() + l.data_offset));
        FUZZ_CHECK(item.shape == l.shape);
        if (auto f = item.to_f32()) FUZZ_CHECK(f->size() * 4 <= item.data.size());
        if (auto t = item.as_int8()) {
            FUZZ_CHECK(t->values.size() + 4 <= item.data.size());
            FUZZ_CHECK(t->values.data() == reinterpret_cast<const std::int8_t*>(item.data.data()));
        }
        FUZZ_CHECK(model->get(item.name) != nullptr);
    }
    return "accepted";
}

}  // namespace vantrel::fuzz
