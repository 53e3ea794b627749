#include <gtest/gtest.h>

#include <set>

#include "core/encoding.hpp"
#include "core/ids.hpp"

using namespace quillomar;

TEST(Uuid, VersionFourLowerCaseAndUnique) {
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = ids::uuid_v4();
        ASSERT_TRUE(ids::is_uuid_v4(id)) << id;
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));  // all four variant digits occur
}

TEST(Uuid, RecognisesOnlyTheCanonicalForm) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},    {"00000000-0000-4000-8000-000000000000", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},   // upper case
        {"0f8fad5b-d9cb-169f-a165-70867728950e", false},   // version 1
        {"0f8fad5b-d9cb-469f-c165-70867728950e", false},   // other variant
        {"0f8fad5bd9cb469fa16570867728950e", false},       // no hyphens
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},    // short
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},  // long
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false}, {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
        {"0f8fad5g-d9cb-469f-a165-70867728950e", false},   {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ids::is_uuid_v4(c.text), c.ok) << c.text;
}

TEST(Base64, KnownVectorsBothWays) {
    // RFC 4648 section 10, plus bytes that use "+" and "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF\x00", 4), "+/+/AA=="},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(encoding::base64_encode(raw), text);
        auto back = encoding::base64_decode(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, raw);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(encoding::base64_decode(encoding::base64_encode(all)).value_or(""), all);
}

TEST(Base64, DecodingIsStrict) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zg", "invalid Base64: length 2 is not a multiple of 4"},
        {"Zm9v\n", "invalid Base64: length 5 is not a multiple of 4"},
        {"Zm 9", "invalid Base64: character at offset 2"},
        {"Zm-_", "invalid Base64: character at offset 2"},
        {"Z===", "invalid Base64: padding at offset 1"},
        {"====", "invalid Base64: padding at offset 0"},
        {"Zg==Zm9v", "invalid Base64: padding at offset 2"},
        {"Zm=v", "invalid Base64: padding at offset 2"},
        {"Zh==", "invalid Base64: non-zero trailing bits at offset 1"},
        {"Zm9=", "invalid Base64: non-zero trailing bits at offset 2"},
    };
    for (const auto& [text, error] : cases) {
        auto r = encoding::base64_decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

TEST(Sha256, KnownVectorsOneShotAndIncremental) {
    // FIPS 180-2 examples and the empty input.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [input, digest] : cases) {
        EXPECT_EQ(encoding::sha256_hex(input), digest);
        encoding::Sha256 h;
        for (char c : input) h.update(std::string_view(&c, 1));
        EXPECT_EQ(h.finish_hex(), digest);
    }
    // One million "a" fed in uneven blocks; the hasher starts over after finishing.
    encoding::Sha256 h;
    const std::string block(999, 'a');
    std::size_t fed = 0;
    for (; fed + block.size() <= 1000000; fed += block.size()) h.update(block);
    h.update(std::string(1000000 - fed, 'a'));
    EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    h.update("abc");
    EXPECT_EQ(h.finish_hex(), cases[0].second);
}

TEST(Hex, TwoLowerCaseDigitsPerByte) { EXPECT_EQ(encoding::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff"); }
