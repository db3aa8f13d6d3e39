#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acquire/route.h"

using namespace vantrel;

namespace {

// "fr-en" -> a model record fr to en of a supported version; "fr-en@4.0"
// carries its own version.
std::vector<Record> models(std::initializer_list<std::string> specs) {
    std::vector<Record> out;
    for (const std::string& spec : specs) {
        auto dash = spec.find('-'), at = spec.find('@');
        out.push_back(Record{.name = spec,
                             .fileType = "model",
                             .sourceLanguage = spec.substr(0, dash),
                             .targetLanguage = spec.substr(dash + 1, at - dash - 1),
                             .version = at == std::string::npos ? "3.1" : spec.substr(at + 1),
                             .architecture = std::nullopt,
                             .decompressedHash = std::nullopt,
                             .location = "l",
                             .size = std::nullopt});
    }
    return out;
}

}  // namespace

TEST(ResolveRoute, DirectFirstThenPivotEnglishPreferredElseSmallest) {
    struct Case {
        std::vector<Record> records;
        std::string src, trg;
        Route want;
    };
    Record vocab = models({"fr-de"})[0];
    vocab.fileType = "vocab";
    auto with_vocab = models({"fr-it", "it-de"});
    with_vocab.push_back(vocab);
    const Case cases[] = {
        {models({"en-de", "de-en"}), "en", "de", Route::direct("en", "de")},
        // A direct model wins even when pivots exist.
        {models({"fr-en", "en-de", "fr-de"}), "fr", "de", Route::direct("fr", "de")},
        {models({"fr-en", "en-de", "fr-it", "it-de"}), "fr", "de", Route::via("fr", "en", "de")},
        {models({"fr-it", "it-de", "fr-en", "en-de"}), "fr", "de", Route::via("fr", "en", "de")},
        {models({"fr-it", "it-de"}), "fr", "de", Route::via("fr", "it", "de")},
        {models({"fr-it", "it-de", "fr-es", "es-de"}), "fr", "de", Route::via("fr", "es", "de")},
        // "ab" sorts before "en" but "en" is preferred all the same.
        {models({"fr-ab", "ab-de", "fr-en", "en-de"}), "fr", "de", Route::via("fr", "en", "de")},
        // Unsupported direct model: routed through a pivot.
        {models({"fr-de@4.0", "fr-en", "en-de"}), "fr", "de", Route::via("fr", "en", "de")},
        // Only a vocabulary for the direct pair.
        {with_vocab, "fr", "de", Route::via("fr", "it", "de")},
        // The same tag on both sides is not rejected.
        {models({"de-en", "en-de"}), "de", "de", Route::via("de", "en", "de")},
    };
    for (const auto& c : cases) {
        auto got = resolve_route(c.records, c.src, c.trg);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.want) << c.src << "-" << c.trg;
    }
}

TEST(ResolveRoute, NoRouteMessage) {
    struct Case {
        std::vector<Record> records;
        std::string src, trg;
    };
    const Case cases[] = {
        {models({"fr-de@4.0"}), "fr", "de"},
        {models({"fr-en", "en-de@2.9"}), "fr", "de"},  // a leg of an unsupported version
        {models({"fr-en", "it-de"}), "fr", "de"},      // legs that do not meet
        {models({"fr-en", "en-it", "it-de"}), "fr", "de"},  // three models are never chained
        {{}, "xx", "yy"},
    };
    for (const auto& c : cases) {
        auto got = resolve_route(c.records, c.src, c.trg);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "no model or pivot route for " + c.src + "-" + c.trg + " in Velmora");
    }
}

// Many records resolve in one pass: 100,000 records with a tag each (the
// shape that made every lookup scan them all) and the route through the
// hub hidden among them. A regression here hangs rather than fails.
TEST(ResolveRoute, ScalesToAHundredThousandRecords) {
    std::vector<Record> records;
    for (int i = 0; i < 50000; ++i) {
        const std::string tag = "x" + std::to_string(i);
        records.push_back(models({"aa-" + tag})[0]);
        records.push_back(models({tag + "-zz"})[0]);
    }
    records.push_back(models({"aa-en"})[0]);
    records.push_back(models({"en-zz"})[0]);
    auto route = resolve_route(records, "aa", "zz");
    ASSERT_TRUE(route) << route.error().message;
    EXPECT_EQ(*route, Route::via("aa", "en", "zz"));
    auto none = resolve_route(records, "zz", "aa");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no model or pivot route for zz-aa in Velmora");
}

TEST(Route, LegsInRunningOrder) {
    EXPECT_EQ(Route::direct("en", "de").legs(), (std::vector<Pair>{{"en", "de"}}));
    EXPECT_EQ(Route::via("fr", "en", "de").legs(),
              (std::vector<Pair>{{"fr", "en"}, {"en", "de"}}));
}

TEST(Catalog, ClassifiesLanguagesAroundTheHub) {
    struct Case {
        std::vector<Record> records;
        std::string hub;
        Catalog want;
    };
    const Case cases[] = {
        {models({"en-de", "de-en", "en-fr", "it-en"}), "en", {{"de", "en"}, {"it"}, {"fr"}}},
        {models({"en-de", "en-fr"}), "en", {{}, {}, {"de", "fr"}}},
        {models({"de-en", "fr-en", "fr-en"}), "en", {{}, {"de", "fr"}, {}}},
        {{}, "en", {}},
        // The hub sorts among the others; pairs away from the hub play no part;
        // unsupported versions count for nothing.
        {models({"zz-de", "de-zz", "aa-de", "de-aa", "fr-it", "de-cs@4.0", "cs-de"}), "de",
         {{"aa", "de", "zz"}, {"cs"}, {}}},
        {models({"en-de", "de-en"}), "fr", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog(c.records, c.hub), c.want) << c.hub;
}
