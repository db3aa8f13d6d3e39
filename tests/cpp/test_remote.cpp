/*
 * Tests the layer that reads registry records: parsing a response body into Record values, turning
 * version strings into numeric keys, choosing the records URL from the environment, picking one
 * record for a language pair, and listing the supported pairs. The key from version_key is what
 * pick compares and what separates supported versions from refused ones; in these cases "4.0" and
 * "0" are refused. The helpers build minimal model records, wrap an array as the `data` member of
 * a response object, and save and restore the URL variable so a test that changes it does not leak
 * into later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "acquire/remote.h"

using namespace vantrel;

namespace {

// Builds a model record with a fixed location and every optional field empty, which are the fields
// pick and pairs compare; the name defaults to "m" for tests that never look at it.
Record model(std::string src, std::string trg, std::string version, std::string name = "m") {
    return Record{.name = std::move(name),
                  .fileType = "model",
                  .sourceLanguage = std::move(src),
                  .targetLanguage = std::move(trg),
                  .version = std::move(version),
                  .architecture = std::nullopt,
                  .decompressedHash = std::nullopt,
                  .location = "loc",
                  .size = std::nullopt};
}

// Produces the envelope parse_records accepts: body_with("[]") gives {"data": []}.
std::string body_with(const std::string& data) { return R"({"data": )" + data + "}"; }

// Has every field, including the nested attachment's location and size, plus an "id" key that
// Record has no member for and that the parser passes over.
const char* FULL_RECORD = R"({"name": "model.enzh.intgemm.alphas.bin", "fileType": "model",
    "sourceLanguage": "en", "targetLanguage": "zh", "version": "3.1", "architecture": "tiny",
    "decompressedHash": "ab12", "attachment": {"location": "a/b.zst", "size": 5}, "id": "x"})";

// Restores VANTREL_RECORDS_URL as it was before the test.
struct EnvGuard {
    // Empty when the variable was unset at construction, so the destructor can tell "unset" from
    // "set to an empty string".
    std::optional<std::string> saved;
    EnvGuard() {
        // getenv gives null for an unset variable; the text is copied into the optional at once,
        // before the test calls setenv.
        if (const char* v = std::getenv("VANTREL_RECORDS_URL")) saved = v;
    }
    ~EnvGuard() {
        // The overwrite flag 1 puts the saved value back over whatever the test left; an
        // originally unset variable is removed again.
        if (saved) setenv("VANTREL_RECORDS_URL", saved->c_str(), 1);
        else unsetenv("VANTREL_RECORDS_URL");
    }
};

}  // namespace

// Each dot-separated field becomes one number, so a key has one more entry than the string has
// dots ("." gives two zeros). A field counts only if it is ASCII digits with at most one leading
// '+'; an empty field, '-', a space, a letter, a second '+', a non-ASCII digit or a value above
// 2^64 - 1 gives 0. Leading zeros drop, so "03.007" is {3, 7}.
TEST(VersionKey, SplitsAtDotsAndZeroesAnythingButPlainDecimals) {
    struct Case { const char* version; std::vector<std::uint64_t> key; };
    const Case cases[] = {
        {"3.10.1", {3, 10, 1}},
        {"", {0}},
        {"3..1", {3, 0, 1}},
        {".", {0, 0}},
        {"+3.+12", {3, 12}},
        {"+", {0}},
        {"++3", {0}},
        {"-3.1", {0, 1}},
        {" 3.1", {0, 1}},
        {"3a.1", {0, 1}},
        {"03.007", {3, 7}},
        {"18446744073709551615", {18446744073709551615ull}},
        {"18446744073709551616.2", {0, 2}},
        {"99999999999999999999999", {0}},
        {"٣.1", {0, 1}},  // a non-ASCII digit is not a decimal
    };
    // The version is streamed into the failure message so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(version_key(c.version), c.key) << c.version;
}

// Keys compare as integer sequences: 9 < 10 in the second field puts "3.9" before "3.10", which
// plain string order would reverse; a key that is a prefix of another sorts first; leading zeros
// make "3.01" equal "3.1".
TEST(VersionKey, OrdersNumericallyWithShorterPrefixFirst) {
    EXPECT_LT(version_key("3.9"), version_key("3.10"));
    EXPECT_LT(version_key("3.1"), version_key("3.1.0"));
    EXPECT_EQ(version_key("3.01"), version_key("3.1"));
    // Order must hold at the very top of the 64-bit range, so fields are neither clamped nor
    // wrapped below the maximum.
    EXPECT_LT(version_key("3.18446744073709551614"), version_key("3.18446744073709551615"));
}

TEST(RecordsUrl, OverrideOnlyWhenSetAndNotEmpty) {
    // Declared before any change so that its destructor restores the variable however the test
    // ends.
    EnvGuard guard;
    const std::string def =
        std::string(REGISTRY_BASE_URL) + "/v1/buckets/main/collections/translations-models-v2/records";
    unsetenv("VANTREL_RECORDS_URL");
    EXPECT_EQ(records_url(), def);
    setenv("VANTREL_RECORDS_URL", "", 1);
    EXPECT_EQ(records_url(), def);
    setenv("VANTREL_RECORDS_URL", " http://127.0.0.1:8/r ", 1);
    // Surrounding spaces are kept: the override is neither trimmed nor checked as a URL.
    EXPECT_EQ(records_url(), " http://127.0.0.1:8/r ");  // taken unchanged
    // 0xFF never occurs in UTF-8, so this value falls back to the default like an unset one.
    setenv("VANTREL_RECORDS_URL", "http://x/\xff", 1);       // not UTF-8
    EXPECT_EQ(records_url(), def);
    // The default appends a path that begins with '/', so a trailing slash on the base would
    // double it.
    EXPECT_FALSE(std::string(REGISTRY_BASE_URL).ends_with("/"));
}

// Nested attachment fields land on the flat record: attachment.location in location,
// attachment.size in size.
TEST(ParseRecords, TakesEveryFieldFromACompleteRecord) {
    auto records = parse_records(body_with(std::string("[") + FULL_RECORD + "]"));
    ASSERT_TRUE(records.has_value()) << records.error().message;
    ASSERT_EQ(records->size(), 1u);
    const Record expected{.name = "model.enzh.intgemm.alphas.bin",
                          .fileType = "model",
                          .sourceLanguage = "en",
                          .targetLanguage = "zh",
                          .version = "3.1",
                          .architecture = "tiny",
                          .decompressedHash = "ab12",
                          .location = "a/b.zst",
                          .size = 5};
    EXPECT_EQ(records->front(), expected);
}

// Name, fileType, sourceLanguage and targetLanguage must be strings, and attachment must be an
// object holding a string location; an element missing any of these, or one that is not an object,
// is dropped without failing the whole call.
TEST(ParseRecords, SkipsIncompleteRecordsAndDefaultsOptionalOnes) {
    const std::string base =
        R"("fileType": "vocab", "sourceLanguage": "de", "targetLanguage": "en")";
    const std::string att = R"("attachment": {"location": "L"})";
    struct Case { std::string element; bool kept; };
    const Case cases[] = {
        {"{\"name\": \"n\", " + base + ", " + att + "}", true},
        {"{\"name\": \"n\", " + base + "}", false},                              // no attachment
        {"{\"name\": \"n\", " + base + R"(, "attachment": "L"})", false},        // attachment a string
        {"{\"name\": \"n\", " + base + R"(, "attachment": {"location": 7}})", false},
        {"{\"name\": \"n\", " + base + R"(, "attachment": {}})", false},
        {"{\"name\": 1, " + base + ", " + att + "}", false},
        {"{" + base + ", " + att + "}", false},                                  // no name
        {R"({"name": "n", "fileType": null, "sourceLanguage": "de", "targetLanguage": "en", )" +
             att + "}",
         false},
        {"{}", false},
        {"[]", false},
        {"\"record\"", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        auto records = parse_records(body_with("[" + c.element + "]"));
        // Even when every element is dropped the call succeeds with an empty list; only the
        // envelope or the syntax can make it fail.
        ASSERT_TRUE(records.has_value()) << c.element;
        EXPECT_EQ(records->size(), c.kept ? 1u : 0u) << c.element;
    }

    // Optional fields: any non-string gives the default.
    auto records = parse_records(body_with(
        "[{\"name\": \"n\", " + base + ", " + att +
        R"(, "version": 3, "architecture": null, "decompressedHash": ["x"]}])"));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    // A non-string version becomes "0", whose key {0} pick never accepts; the two optional string
    // fields become nullopt.
    EXPECT_EQ(records->front().version, "0");
    EXPECT_EQ(records->front().architecture, std::nullopt);
    EXPECT_EQ(records->front().decompressedHash, std::nullopt);
}

TEST(ParseRecords, KeepsOrderAndDuplicates) {
    auto one = [](const char* name) {
        return std::string(R"({"name": ")") + name +
               R"(", "fileType": "model", "sourceLanguage": "a", "targetLanguage": "b", "attachment": {"location": "l"}})";
    };
    // The number 5 is dropped without disturbing order, and the second "z" is kept as a separate
    // record.
    auto records = parse_records(body_with("[" + one("z") + ", 5, " + one("a") + ", " + one("z") + "]"));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[0].name, "z");
    EXPECT_EQ((*records)[1].name, "a");
    EXPECT_EQ((*records)[2].name, "z");
    // Top-level keys besides `data` are passed over.
    EXPECT_EQ(parse_records(R"({"data": [], "other": 1})")->size(), 0u);
}

// Failures come in three kinds: a top level that is not an object, no `data` array under that
// exact key ("Data" does not count), and invalid JSON.
TEST(ParseRecords, ReportsTheThreeFailures) {
    const std::string not_object = "records response is not an object";
    const std::string no_data = "records response has no `data` array";
    struct Case { std::string body; std::string message; };
    const Case cases[] = {
        {"[]", not_object},
        {"\"data\"", not_object},
        {"null", not_object},
        {"{}", no_data},
        {R"({"data": {}})", no_data},
        {R"({"data": null})", no_data},
        {R"({"Data": []})", no_data},
    };
    for (const auto& c : cases) {
        auto r = parse_records(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
    }
    // Syntax errors, including a malformed body whose top level would be wrong
    // too: the syntax check comes first.
    const std::string invalid[] = {"", "{", "{\"data\": []", "[1,]", "{\"data\": []} x",
                                   "{\"data\": [\"\xff\"]}", "nul", "{\"data\": [1e99999]}"};
    // The invalid bodies cover empty input, truncation, a trailing comma, trailing content,
    // invalid UTF-8 inside a string, a partial literal and a number beyond double range.
    for (const auto& body : invalid) {
        auto r = parse_records(body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_TRUE(r.error().message.starts_with("invalid JSON: ")) << r.error().message;
        // A detail must follow the "invalid JSON: " prefix, and that detail must not carry the
        // text "[json.exception".
        EXPECT_GT(r.error().message.size(), std::string("invalid JSON: ").size());
        EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
    }
    // The reader quotes the offending bytes; the message stays UTF-8 anyway.
    auto bad = parse_records("{\"data\": [\"a\xff\xfe\"]}");
    ASSERT_FALSE(bad.has_value());
    // No raw 0xFF byte may appear in the message, and U+FFFD (bytes EF BF BD) must stand in for
    // the invalid ones, so the message can be printed as UTF-8.
    EXPECT_EQ(bad.error().message.find('\xff'), std::string::npos) << bad.error().message;
    EXPECT_NE(bad.error().message.find("\xEF\xBF\xBD"), std::string::npos) << bad.error().message;
}

// The `data` array is valid, so only the 100000 nested levels under "x" can fail the parse; in the
// object variant each level is {"k": and the innermost value is 0, keeping the text otherwise well
// formed.
TEST(ParseRecords, DeepNestingIsRefusedWithoutRecursion) {
    const std::size_t deep = 100000;
    for (const char* open_close : {"[]", "{}"}) {
        std::string body = "{\"data\": [], \"x\": ";
        for (std::size_t i = 0; i < deep; ++i)
            body += open_close[0] == '[' ? "[" : "{\"k\":";
        body += open_close[0] == '[' ? "" : "0";
        body += std::string(deep, open_close[1]);
        body += "}";
        auto r = parse_records(body);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with("invalid JSON: ")) << r.error().message;
    }
    // Unterminated deep nesting, and brackets inside strings, which do not nest.
    EXPECT_FALSE(parse_records(std::string(deep, '[')).has_value());
    // Brackets inside a string literal are not structure, so this body parses despite holding
    // 100000 of them.
    std::string quoted = "{\"data\": [], \"x\": \"" + std::string(deep, '[') + "\"}";
    EXPECT_TRUE(parse_records(quoted).has_value());
    // Nesting just within the bound still parses.
    std::string ok = "{\"data\": [], \"x\": " + std::string(MAX_JSON_DEPTH - 1, '[') +
                     std::string(MAX_JSON_DEPTH - 1, ']') + "}";
    // Counting the outer object, the arrays here nest MAX_JSON_DEPTH levels deep, which must still
    // parse.
    EXPECT_TRUE(parse_records(ok).has_value());
}

// pick keeps records whose fileType, source and target match exactly (so "Model" finds nothing)
// and whose version is supported, and returns the highest key, the later record on a tie. Trace: d
// at 4.0 is refused, f runs the other way, h is a vocab; among a 3.9, b 3.10, c 2.99, e 3.10 and g
// 3, the keys of b and e tie at {3, 10} and e comes later.
TEST(Pick, NewestSupportedVersionLaterOnTies) {
    std::vector<Record> records = {
        model("en", "de", "3.9", "a"),  model("en", "de", "3.10", "b"),
        model("en", "de", "2.99", "c"), model("en", "de", "4.0", "d"),
        model("en", "de", "3.10", "e"), model("de", "en", "3.50", "f"),
        model("en", "de", "3", "g"),
    };
    Record vocab = model("en", "de", "3.99", "h");
    vocab.fileType = "vocab";
    records.push_back(vocab);

    const Record* got = pick(records, "model", "en", "de");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->name, "e");
    // The result points into the caller's vector, so it is valid only while that vector is left
    // unchanged.
    EXPECT_EQ(got, &records[4]);  // a reference into the caller's list
    EXPECT_EQ(pick(records, "vocab", "en", "de")->name, "h");
    EXPECT_EQ(pick(records, "model", "en", "fr"), nullptr);
    EXPECT_EQ(pick(records, "Model", "en", "de"), nullptr);

    struct Case { std::vector<Record> records; const char* want; };
    Record arch_a = model("en", "de", "3.1", "x"), arch_b = model("en", "de", "3.1", "y");
    arch_a.architecture = "base";
    arch_b.architecture = "tiny";
    // "3.1" and "3.01" have equal keys, so the later "y" wins; "3.1.0" outranks "3.1";
    // architecture plays no part, so of two 3.1 records the later one wins.
    const Case cases[] = {
        {{model("en", "de", "4.0", "x")}, nullptr},
        {{model("en", "de", "0", "x")}, nullptr},
        {{model("en", "de", "3.1", "x"), model("en", "de", "3.01", "y")}, "y"},
        {{model("en", "de", "3.1.0", "x"), model("en", "de", "3.1", "y")}, "x"},
        {{arch_a, arch_b}, "y"},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        const Record* r = pick(c.records, "model", "en", "de");
        if (!c.want) EXPECT_EQ(r, nullptr);
        else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->name, c.want);
        }
    }
}

// Each distinct source and target of a supported model record is listed once, sorted by byte
// order: en-de occurs at 3.1 and 3.2 but once, en-fr is only a vocab, en-it at 4.0 is refused, and
// "e" < "en" < "é" since é starts with byte 0xC3.
TEST(Pairs, SupportedModelsSortedWithoutDuplicates) {
    Record vocab = model("en", "fr", "3.1");
    vocab.fileType = "vocab";
    std::vector<Record> records = {model("en", "de", "3.1"), model("de", "en", "3.1"),
                                   model("en", "de", "3.2"), vocab,
                                   model("en", "it", "4.0"), model("e", "z", "3"),
                                   model("\xc3\xa9", "a", "3"), model("en", "ab", "3")};
    std::vector<Pair> expected = {{"de", "en"}, {"e", "z"}, {"en", "ab"},
                                  {"en", "de"}, {"\xc3\xa9", "a"}};
    EXPECT_EQ(pairs(records), expected);
    EXPECT_TRUE(pairs({}).empty());
}
