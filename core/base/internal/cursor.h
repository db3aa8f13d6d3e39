// One bounds-checked reader for every binary format (model container,
// shortlist, protobuf). Every read goes through it, so no read can skip its
// check; a failed read leaves the cursor where it was and reports nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <bit>
#include <optional>
#include <type_traits>
#include <span>

namespace vantrel {

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }

    // The next `n` bytes, or nothing when fewer remain.
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > remaining()) return std::nullopt;
        auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }

    bool skip(std::uint64_t n) { return take(n).has_value(); }

    // A little-endian fixed-width value.
    template <class T>
    std::optional<T> le() {
        auto b = take(sizeof(T));
        if (!b) return std::nullopt;
        T v{};
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&v, b->data(), sizeof(T));
        } else {
            using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>, T>>;
            U u = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i) u |= U((*b)[i]) << (8 * i);
            std::memcpy(&v, &u, sizeof(T));
        }
        return v;
    }

    // A protobuf base-128 varint of at most ten bytes.
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        std::size_t p = pos_;
        for (int shift = 0; shift < 70 && p < bytes_.size(); shift += 7) {
            std::uint8_t b = bytes_[p++];
            if (shift < 64) v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                pos_ = p;
                return v;
            }
        }
        return std::nullopt;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace vantrel
