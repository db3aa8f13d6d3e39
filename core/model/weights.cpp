/*
 * Turns a model container into ready-to-use weights and runs the int8 products and embedding reads
 * built on them. `Weights::create` reads the settings text, picks the embedding names, collects
 * layer-norm vectors and precomputes the output projection's constants. It repacks each int8
 * matrix that has a float32 `_QuantMultA` item into a `PreparedB` with its bias prepared, then
 * drops that matrix's raw bytes. Affine calls take the packed way when `affine_weights` holds the
 * name, and otherwise the direct way from the tensor bytes. Packed calls quantise their
 * activations into per-thread scratch, which `ScratchBorrow` keeps to one user per thread at a
 * time.
 */
#include "model/weights.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/internal/check.h"
#include "base/internal/utf8.h"
#include "compute/internal/ops.h"

namespace vantrel {

namespace {

// --- configuration text ------------------------------------------------------

// Unicode White_Space code points, as UTF-8 byte sequences.
constexpr std::string_view WHITE_SPACE[] = {
    "\x09", "\x0a", "\x0b", "\x0c", "\x0d", "\x20", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// `s` is valid UTF-8 (decoded leniently), so a white-space sequence found at
// either end is a whole character.
std::string_view trim(std::string_view s) {
    // The loop repeats until a whole pass over WHITE_SPACE removes nothing, so mixed runs go too:
    // "\t a \n" loses the tab, then the newline, then the leading space, and becomes "a".
    for (bool again = true; again;) {
        again = false;
        for (auto ws : WHITE_SPACE) {
            if (s.starts_with(ws)) {
                s.remove_prefix(ws.size());
                again = true;
            }
            if (s.ends_with(ws)) {
                s.remove_suffix(ws.size());
                again = true;
            }
        }
    }
    return s;
}

// An unsigned 64-bit decimal with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // Only one "+" is stripped, so "++1" fails, and a lone "+" fails the emptiness check. A sign
    // of "-" fails the digit test.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both builtins report wrap-around, so "18446744073709551616" (2^64) gives nothing rather
        // than a wrapped value.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(c - '0'), &v))
            return std::nullopt;
    }
    return v;
}

// The value of the first line "key: value" with a non-empty value.
std::optional<std::string_view> config_text(std::string_view text, std::string_view key,
                                            bool (*accept)(std::string_view)) {
    // Using `<=` lets the empty piece after a trailing newline be examined. A line whose value
    // `accept` rejects is skipped, so with "dim-emb: abc\ndim-emb: 512" the second line decides.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        // The key is matched as a prefix, but `rest` must then start with ':' after trimming. So
        // "dim-emb : 512" matches and "dim-embx: 5" does not.
        if (line.starts_with(key)) {
            std::string_view rest = trim(line.substr(key.size()));
            if (rest.starts_with(':')) {
                rest = trim(rest.substr(1));
                if (!rest.empty() && accept(rest)) return rest;
            }
        }
        if (last) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> config_value(std::string_view text, std::string_view key) {
    // The predicate makes the first line with a parseable number win, and that value is then
    // parsed again to return it.
    auto v = config_text(text, key, [](std::string_view s) { return parse_u64(s).has_value(); });
    return v ? parse_u64(*v) : std::nullopt;
}

// --- scratch -----------------------------------------------------------------

// Per-thread buffers of the weight operations: the quantised activations of
// the current product and one int8 row read back from a packed matrix. They
// keep their capacity, so the packed ways allocate nothing but their result.
struct GemmScratch {
    std::vector<std::uint8_t> activations;
    std::vector<std::int8_t> row;
    // Set and cleared only by ScratchBorrow.
    bool taken = false;
};

// Each thread has its own buffers, so concurrent operations on different threads need no locking.
thread_local GemmScratch GEMM_SCRATCH;

// Exclusive use of this thread's scratch for one operation.
class ScratchBorrow {
public:
    // A second borrow on the same thread while one is live would hand out the same vectors and
    // overwrite the quantised activations in use, so it faults instead. The destructor clears the
    // flag, also during unwinding from a fault.
    ScratchBorrow() : s_(GEMM_SCRATCH) {
        require(!s_.taken, "GEMM_SCRATCH is already borrowed on this thread");
        s_.taken = true;
    }
    ~ScratchBorrow() { s_.taken = false; }
    ScratchBorrow(const ScratchBorrow&) = delete;
    ScratchBorrow& operator=(const ScratchBorrow&) = delete;
    GemmScratch* operator->() { return &s_; }

private:
    GemmScratch& s_;
};

// Resizing keeps the vector's capacity. The returned span views the scratch vector and holds only
// until its next resize on this thread.
std::span<const std::uint8_t> quantise_into(std::vector<std::uint8_t>& bytes,
                                            std::span<const float> x, float qa) {
    bytes.resize(x.size());
    ops::prepare_a_into(x, qa, bytes.data());
    return bytes;
}

bool is_int8(DType t) { return t == DType::Int8 || t == DType::IntGemm8; }

// The caller guarantees n <= data.size(). The bytes are viewed as signed, not copied.
std::span<const std::int8_t> signed_bytes(const std::vector<std::uint8_t>& data, std::uint64_t n) {
    return {reinterpret_cast<const std::int8_t*>(data.data()), static_cast<std::size_t>(n)};
}

// The first E bytes of an int8 item (its multiplier not required), or a fault.
std::span<const std::int8_t> int8_values(const ModelItem& item, const char* what) {
    // Unlike `as_int8`, this needs only the E value bytes, not the trailing 4-byte multiplier, so
    // it works on items used only for their values.
    if (!is_int8(item.dtype))
        fault(std::string(what) + ": " + trace_error::dtype_mismatch("int8", item.dtype).message);
    auto e = item.element_count();
    if (!e || *e < 0 || std::uint64_t(*e) > item.data.size())
        fault(std::string(what) + ": " + trace_error::truncated().message);
    return signed_bytes(item.data, std::uint64_t(*e));
}

// Bytes [row * width, row * width + width) of `values`, or a fault.
std::span<const std::int8_t> row_of(std::span<const std::int8_t> values, std::uint64_t row,
                                    std::uint64_t width, const char* what) {
    std::uint64_t start;
    // The overflow check on row * width and the split comparison keep start + width from wrapping.
    // With 10 bytes, width 4 and row 2, start is 8, only 2 bytes remain, and it faults.
    if (__builtin_mul_overflow(row, width, &start) || start > values.size() ||
        values.size() - start < width)
        fault(std::string(what) + ": row " + std::to_string(row) + " of width " +
              std::to_string(width) + " lies beyond its " + std::to_string(values.size()) +
              " bytes");
    return values.subspan(start, width);
}

}  // namespace

// --- Config --------------------------------------------------------------------

Config Config::parse(std::string_view text) {
    Config c;
    // A key that is absent or has no parseable value leaves the field as Config starts it.
    auto read = [&](std::string_view key, std::uint64_t& field) {
        if (auto v = config_value(text, key)) field = *v;
    };
    read("dim-emb", c.dim_emb);
    read("transformer-heads", c.heads);
    read("enc-depth", c.enc_depth);
    read("dec-depth", c.dec_depth);
    read("transformer-dim-ffn", c.dim_ffn);
    read("dim-vocabs", c.vocab);
    auto any = [](std::string_view) { return true; };
    // The layer is set only when guided alignment is present and not "none". A missing layer key
    // or "last" takes dec_depth, which is read above, so this must come after it. "3" gives 3,
    // while "0" or text leaves the field untouched.
    if (auto guided = config_text(text, "guided-alignment", any); guided && *guided != "none") {
        auto layer = config_text(text, "transformer-guided-alignment-layer", any);
        if (!layer || *layer == "last")
            c.guided_alignment_layer = c.dec_depth;
        else if (auto n = parse_u64(*layer); n && *n >= 1)
            c.guided_alignment_layer = n;
    }
    return c;
}

// --- read_output_qa ------------------------------------------------------------

float read_output_qa(const Model& model) {
    // The int8 fallback divides its first value by the multiplier: a value of 64 with multiplier
    // 32 gives 2.0. A type mismatch and a short item fault with different prefixes.
    if (const ModelItem* item = model.get("none_QuantMultA")) {
        // Only a float32 item with a value decides; anything else defers to
        // the int8 scalar below.
        if (auto v = item->to_f32(); v && !v->empty()) return v->front();
    }
    const ModelItem* alpha = model.get("decoder_Wemb_QuantMultA");
    if (!alpha) fault("model has no output-projection QuantMultA");
    auto t = alpha->as_int8();
    if (!t) {
        if (t.error().kind == Error::Kind::DTypeMismatch)
            fault("intgemm8 alpha scalar: " + t.error().message);
        fault("intgemm8 alpha quant mult: " + t.error().message);
    }
    if (t->values.empty()) fault("intgemm8 alpha quant mult: the item holds no value");
    return float(t->values[0]) / t->multiplier;
}

// --- AffineWeight ----------------------------------------------------------------

std::span<const float> AffineWeight::full_bias(const Model& model, const char* bias_name) const {
    // The first caller's bias name decides for every later call; a fill that
    // throws leaves the flag unset, so the next call tries again.
    std::call_once(filled_, [&] {
        // Starts from the stored bias and adds the file bias element by element over the shorter
        // of the two: with 512 stored and 256 in the file, only the first 256 change. A missing or
        // non-float32 bias item leaves the stored bias as is.
        std::vector<float> full = bias;
        if (bias_name)
            if (const ModelItem* item = model.get(bias_name))
                if (auto file = item->to_f32()) {
                    const std::size_t n = std::min(file->size(), full.size());
                    for (std::size_t j = 0; j < n; ++j) full[j] = (*file)[j] + bias[j];
                }
        full_bias_ = std::move(full);
    });
    return full_bias_;
}

// --- Weights: construction --------------------------------------------------------

Result<Weights> Weights::create(Model model) {
    Weights w;
    {
        // With no settings item the text is empty, so every Config field keeps its starting value.
        const ModelItem* yml = model.get("special:model.yml");
        const std::string text = yml ? decode_utf8_lossy(std::span(yml->data)) : std::string();
        w.config = Config::parse(text);
    }
    if (model.get("Wemb")) {
        // One shared embedding serves as both source and target.
        w.tgt_emb_name = w.src_emb_name = "Wemb";
    } else {
        w.tgt_emb_name = "decoder_Wemb";
        w.src_emb_name = "encoder_Wemb";
    }

    const ModelItem* tgt = model.get(w.tgt_emb_name);
    if (!tgt) return fail("model has no " + w.tgt_emb_name);
    if (tgt->shape.empty()) return fail("embedding has no shape");
    const std::int32_t last = tgt->shape.back();
    if (last <= 0)
        return fail("embedding's last dimension must be positive, got " + std::to_string(last));
    w.emb_dim = std::uint64_t(last);
    // An element count that overflows or is negative cannot be backed by
    // data; the int8 read below reports it.
    const auto count = tgt->element_count();
    // For shape [32000, 512] the count is 16,384,000, giving 32000 rows. A remainder is dropped:
    // shape [3, 5, 7] gives 105 / 7 = 15 rows.
    w.emb_rows = count && *count >= 0 ? std::uint64_t(*count) / w.emb_dim : 0;
    // A vocabulary of 0 (missing or given as 0) falls back to the embedding's row count.
    if (w.config.vocab == 0) w.config.vocab = w.emb_rows;

    for (const ModelItem& item : model.items) {
        const std::string_view name = item.name;
        const bool scale = name.ends_with("_ln_scale");
        if (!scale && !name.ends_with("_ln_bias")) continue;
        auto values = item.to_f32();
        if (!values) continue;
        // 9 and 8 are the lengths of "_ln_scale" and "_ln_bias", so "encoder_l1_ffn_ln_scale"
        // files under "encoder_l1_ffn". A later float32 item of the same name overwrites an
        // earlier one.
        std::string prefix(name.substr(0, name.size() - (scale ? 9 : 8)));
        LayerNormVectors& entry = w.layer_norms[prefix];
        if (scale)
            entry.scale = std::move(*values);
        else
            entry.bias = std::move(*values);
    }

    // The embeddings' int8 errors are returned as results, while read_output_qa below faults
    // instead.
    auto tgt_t = tgt->as_int8();
    RETURN_IF_ERROR(tgt_t);
    const ModelItem* src = model.get(w.src_emb_name);
    if (!src) return fail("model has no " + w.src_emb_name);
    auto src_t = src->as_int8();
    RETURN_IF_ERROR(src_t);
    const float qm_t = tgt_t->multiplier, qm_s = src_t->multiplier;

    w.out_quant_mult_a = read_output_qa(model);
    std::vector<float> raw_out_bias;
    bool file_bias = false;
    if (const ModelItem* b = model.get("decoder_ff_logit_out_b"))
        if (auto v = b->to_f32()) {
            raw_out_bias = std::move(*v);
            file_bias = true;
        }
    // emb_rows is backed by the embedding's data, checked just above.
    if (!file_bias) raw_out_bias.assign(w.emb_rows, 0.0f);
    // The inverse of both multipliers: an activation multiplier of 2 and an embedding multiplier
    // of 4 give 0.125.
    w.out_unquant = 1.0f / (w.out_quant_mult_a * qm_t);
    require_length(tgt_t->values.size(), checked_product(w.emb_rows, w.emb_dim),
                   "B length must be n * k");
    require_length(raw_out_bias.size(), w.emb_rows, "raw_bias length must be n");
    w.out_bias = ops::prepare_bias(tgt_t->values, w.emb_rows, w.emb_dim, raw_out_bias, w.out_unquant);

    // Repack every int8 matrix that has an activation multiplier.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> repacked;
    for (const ModelItem& candidate : model.items) {
        const std::string_view name = candidate.name;
        // Multiplier items are skipped because they are not matrices, and the target embedding
        // because it is packed separately as out_b.
        if (name.ends_with("_QuantMultA") || name == w.tgt_emb_name) continue;
        if (!seen.insert(name).second) continue;  // the first item of a name decides
        // get returns the first item of the name, so a later duplicate never supplies the matrix.
        const ModelItem& item = *model.get(name);
        if (item.shape.size() < 2) continue;
        auto t = item.as_int8();
        if (!t) continue;
        const ModelItem* qa_item = model.get(std::string(name) + "_QuantMultA");
        if (!qa_item || qa_item->dtype != DType::Float32) continue;
        auto qa = qa_item->to_f32();
        if (!qa || qa->empty()) continue;
        // Dimensions are signed in the file; a negative one matches no length.
        const std::uint64_t n = std::uint64_t(std::int64_t(item.shape[1]));
        // shape[0] is the input width k and shape[1] the output count n, the same reading as in
        // direct_affine_into.
        const std::uint64_t k = std::uint64_t(std::int64_t(item.shape[0]));
        // A zero-width matrix stays unpacked: the packed bias would be sized
        // by a dimension no data backs.
        if (k == 0) continue;
        auto packed = PreparedB::create(t->values, n, k);
        // A matrix that fails to pack stays on the direct way.
        if (!packed) continue;
        const float unquant = 1.0f / (qa->front() * t->multiplier);
        std::vector<float> zeros(n, 0.0f);
        std::vector<float> bias = ops::prepare_bias(t->values, n, k, zeros, unquant);
        // try_emplace never replaces an existing entry, so erasing first makes this packing the
        // one stored.
        w.affine_weights.erase(std::string(name));
        w.affine_weights.try_emplace(std::string(name), std::move(bias), std::move(*packed),
                                     qa->front(), unquant);
        repacked.emplace_back(name);
    }
    // Every item with a repacked name drops its bytes, duplicates included. Affine calls for these
    // names go through affine_weights, so the bytes are no longer read.
    for (const std::string& name : repacked)
        for (ModelItem& item : model.items)
            if (item.name == name) item.release();

    // When packing fails, the raw embedding stays and full_logits_batch_into multiplies from those
    // bytes. After release, row reads of the target name come from out_b, also when "Wemb" is
    // shared with the source.
    if (auto out = PreparedB::create(tgt_t->values, w.emb_rows, w.emb_dim)) {
        w.out_b = std::move(*out);
        model.get(w.tgt_emb_name)->release();
    }
    w.src_emb_dequant = 1.0f / qm_s;
    w.tgt_emb_dequant = 1.0f / qm_t;
    // The model is moved last, after all uses of `tgt` and the spans into its items' data.
    w.model = std::move(model);
    return w;
}

Result<Weights> Weights::from_bytes(std::span<const std::uint8_t> bytes) {
    auto model = Model::from_bytes(bytes);
    RETURN_IF_ERROR(model);
    return create(std::move(*model));
}

Result<Weights> Weights::load(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    // Read failures are reported as the container's i/o error.
    if (!bytes) return fail(trace_error::io(bytes.error().message));
    return from_bytes(*bytes);
}

// --- Weights: operations ------------------------------------------------------------

std::vector<float> Weights::affine(std::string_view name, std::span<const float> x,
                                   std::uint64_t rows, const char* bias_name) const {
    std::vector<float> out;
    affine_into(name, x, rows, bias_name, out);
    return out;
}

namespace {

void prepared_affine_into(const Model& model, const AffineWeight& aw, std::span<const float> x,
                          std::uint64_t rows, const char* bias_name, std::vector<float>& out) {
    // The full bias is built once per weight and reused. The scratch stays borrowed until
    // matmul_into has consumed the quantised activations.
    std::span<const float> bias = aw.full_bias(model, bias_name);
    ScratchBorrow scratch;
    auto a = quantise_into(scratch->activations, x, aw.quant_mult_a);
    aw.b.matmul_into(a, rows, bias, out, aw.unquant);
}

}  // namespace

AffineRef Weights::resolve(std::string name, std::optional<std::string> bias_name) const {
    // Resolving once lets repeated affine_into calls skip the map lookup. The pointer holds as
    // long as affine_weights is not changed.
    auto it = affine_weights.find(name);
    return AffineRef{it != affine_weights.end() ? &it->second : nullptr, std::move(name),
                     std::move(bias_name)};
}

void Weights::affine_into(const AffineRef& weight, std::span<const float> x, std::uint64_t rows,
                          std::vector<float>& out) const {
    const char* bias_name = weight.bias ? weight.bias->c_str() : nullptr;
    if (weight.prepared) return prepared_affine_into(model, *weight.prepared, x, rows, bias_name, out);
    direct_affine_into(weight.name, x, rows, bias_name, out);
}

void Weights::affine_into(std::string_view name, std::span<const float> x, std::uint64_t rows,
                          const char* bias_name, std::vector<float>& out) const {
    if (auto it = affine_weights.find(name); it != affine_weights.end())
        return prepared_affine_into(model, it->second, x, rows, bias_name, out);
    direct_affine_into(name, x, rows, bias_name, out);
}

// The direct way, from the tensor's bytes.
void Weights::direct_affine_into(std::string_view name, std::span<const float> x, std::uint64_t rows,
                                 const char* bias_name, std::vector<float>& out) const {
    const ModelItem* item = model.get(name);
    if (!item) fault("missing weight " + std::string(name));
    if (item->shape.size() < 2)
        fault("weight " + std::string(name) + " has " + std::to_string(item->shape.size()) +
              " dimensions, needs 2");
    // Negative file dimensions become huge unsigned values, which the length checks below reject.
    const std::uint64_t k = std::uint64_t(std::int64_t(item->shape[0]));
    const std::uint64_t n = std::uint64_t(std::int64_t(item->shape[1]));
    auto t = item->as_int8();
    // A DTypeMismatch faults directly. Otherwise the item is either too short for its values or
    // lacks only the 4-byte multiplier, and the prefix tells which.
    if (!t) {
        if (t.error().kind == Error::Kind::DTypeMismatch)
            fault("int8 weight: " + t.error().message);
        auto e = item->element_count();
        const bool short_values = !e || *e < 0 || std::uint64_t(*e) > item->data.size();
        fault(std::string(short_values ? "int8 weight: " : "weight quant mult: ") +
              t.error().message);
    }
    const ModelItem* qa_item = model.get(std::string(name) + "_QuantMultA");
    // An absent item yields a default result holding an empty vector, which the next check faults
    // on.
    auto qa = qa_item ? qa_item->to_f32() : Result<std::vector<float>>();
    if (!qa_item || !qa || qa->empty()) fault("missing " + std::string(name) + "_QuantMultA");
    // Sizes come from the file: check them against the data before anything
    // is allocated by them.
    require_length(x.size(), checked_product(rows, k), "A length must be m * k");
    require_length(t->values.size(), checked_product(n, k), "B length must be n * k");
    // This way rebuilds the prepared bias on every call, unlike the cached full bias of the packed
    // way.
    std::vector<float> raw;
    if (bias_name) {
        const ModelItem* b = model.get(bias_name);
        auto v = b ? b->to_f32() : Result<std::vector<float>>();
        if (!b || !v) fault("missing bias " + std::string(bias_name));
        raw = std::move(*v);
    } else {
        raw.assign(n, 0.0f);
    }
    // A weight multiplier of 4 and an activation multiplier of 2 give 0.125.
    const float unquant = 1.0f / (t->multiplier * qa->front());
    std::vector<float> bias = ops::prepare_bias(t->values, n, k, raw, unquant);
    std::vector<std::uint8_t> a = ops::prepare_a(x, qa->front());
    out = ops::intgemm_affine(a, rows, k, t->values, n, bias, unquant);
}

NormRef Weights::resolve_norm(std::string prefix) const {
    auto view = layer_norm(prefix);
    return NormRef{view, std::move(prefix)};
}

std::optional<LayerNormView> Weights::layer_norm(std::string_view prefix) const {
    auto it = layer_norms.find(prefix);
    if (it == layer_norms.end()) return std::nullopt;
    LayerNormView v{it->second.scale, std::nullopt};
    if (it->second.bias) v.bias = std::span<const float>(*it->second.bias);
    return v;
}

void Weights::dequant_row_into(std::string_view name, std::uint32_t row, std::span<float> out,
                               float scale) const {
    // An `out` shorter than emb_dim gets only its first out.size() values. Any entries past
    // emb_dim are left untouched.
    const std::size_t width = std::min<std::uint64_t>(emb_dim, out.size());
    if (name == tgt_emb_name && out_b) {
        ScratchBorrow scratch;
        // Resized to emb_dim on each call, since read_row fills a whole row.
        scratch->row.resize(emb_dim);
        out_b->read_row(row, scratch->row);
        for (std::size_t i = 0; i < width; ++i) out[i] = scale * float(scratch->row[i]);
        return;
    }
    const ModelItem* item = model.get(name);
    if (!item) fault("embedding param " + std::string(name));
    auto bytes = row_of(int8_values(*item, "int8 embedding"), row, emb_dim, "embedding");
    for (std::size_t i = 0; i < width; ++i) out[i] = scale * float(bytes[i]);
}

bool Weights::output_wemb_int8_row(std::uint64_t row, std::span<std::int8_t> out) const {
    // The packed matrix fills `out` directly. The length check below applies only to the unpacked
    // bytes.
    if (out_b) {
        out_b->read_row(row, out);
        return true;
    }
    const ModelItem* item = model.get(tgt_emb_name);
    // Returns false only when the unpacked target embedding is missing or not int8. Short data or
    // a bad row still faults.
    if (!item || !is_int8(item->dtype)) return false;
    auto bytes = row_of(int8_values(*item, "int8 embedding"), row, emb_dim, "target embedding");
    require_length(out.size(), emb_dim, "out length must be emb_dim");
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

void Weights::full_logits_batch_into(std::span<const float> x, std::uint64_t rows,
                                     std::vector<float>& out) const {
    // Uses out_bias and out_unquant, precomputed once in create.
    if (out_b) {
        ScratchBorrow scratch;
        auto a = quantise_into(scratch->activations, x, out_quant_mult_a);
        out_b->matmul_into(a, rows, out_bias, out, out_unquant);
        return;
    }
    const ModelItem* item = model.get(tgt_emb_name);
    if (!item) fault("target embedding " + tgt_emb_name + " is missing");
    auto values = int8_values(*item, "int8 embedding");
    // This way allocates the quantised activations on every call instead of using the scratch.
    std::vector<std::uint8_t> a = ops::prepare_a(x, out_quant_mult_a);
    out = ops::intgemm_affine(a, rows, emb_dim, values, emb_rows, out_bias, out_unquant);
}

}  // namespace vantrel
