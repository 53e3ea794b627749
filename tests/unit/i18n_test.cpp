/*
 * Checks the translation module against its own table and its process-wide language setting. The
 * table has one row per English key with five translated texts, indexed by language minus Korean,
 * so the order of the Language values decides the columns. Japanese is never stored: each call to
 * t, format_text or approval_title passes its own Japanese text. set_language changes state that
 * every test shares, so the fixture returns to English afterwards, and the last test switches the
 * language while other threads are reading it.
 */
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "i18n/i18n.hpp"

using namespace quillomar;
using namespace quillomar::i18n;

namespace {

// Every test leaves the process in English, where each run starts.
class I18n : public ::testing::Test {
protected:
    // Without this reset, a test that ends in French would break the "English at start" check in
    // TextFollowsTheLanguage whenever it happened to run first.
    void TearDown() override { set_language("en"); }
};

// A multiset, so "{what}{what}" counts twice and a translation that drops one copy fails the
// comparison. Only the five known names match; "{x}" yields an empty set.
std::multiset<std::string> placeholders(std::string_view text) {
    static const std::regex re(R"(\{(what|shown|folder|before|after)\})");
    std::multiset<std::string> out;
    // sregex_iterator is typed on std::string iterators, so the view is copied into s first.
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    // Counts occurrences that do not overlap, because the search resumes after each match:
    // count("....", "...") is 1. The needle must not be empty.
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

TEST_F(I18n, TableHasEveryKeyOnceOrderedByLengthWithAllFiveLanguages) {
    const auto rows = table();
    // The exact row count forces any added or removed key to update this test.
    ASSERT_EQ(rows.size(), 41u);
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.en));
        // insert().second is false on a repeat, so a key listed twice is reported by name through
        // the trace.
        EXPECT_TRUE(keys.insert(row.en).second) << "duplicate key";
        if (i > 0) {
            // Lengths only have to be nondecreasing, so keys of equal length can sit in either
            // order.
            EXPECT_LE(rows[i - 1].en.size(), row.en.size()) << "rows out of length order";
        }
        for (std::string_view text : row.texts) EXPECT_FALSE(text.empty());
    }
    // The keys that other modules pass, byte for byte.
    for (std::string_view key :
         {"Why: ", "Check for Updates\u2026", "Restart to Update\u2026",
          "The project is read-only: it can't change files there.", "The Agent wants to save {what}\n\nto \"{shown}\".",
          "The Agent wants to change \"{shown}\".\n\nBefore:\n{before}\n\nAfter:\n{after}"})
        EXPECT_TRUE(keys.contains(key)) << key;
}

// A translation must use the same placeholders as its key, as often, and the same number of line
// breaks. For the key "{what} ready", every text needs exactly one "{", one "}" and the name what.
TEST_F(I18n, EveryTranslationKeepsPlaceholdersAndLineBreaks) {
    for (const Row& row : table()) {
        for (std::size_t col = 0; col < row.texts.size(); ++col) {
            const std::string_view text = row.texts[col];
            SCOPED_TRACE(std::string(row.en) + " / column " + std::to_string(col) + ": " + std::string(text));
            EXPECT_EQ(placeholders(text), placeholders(row.en));
            EXPECT_EQ(count(text, "\n"), count(row.en, "\n"));
            // Plain three dots instead of the ellipsis character, or braces that are no placeholder.
            EXPECT_EQ(count(text, "..."), 0u);
            // Comparing raw brace counts with the key's placeholders catches stray or doubled
            // braces that the placeholder regex alone would skip.
            EXPECT_EQ(count(text, "{"), placeholders(row.en).size());
            EXPECT_EQ(count(text, "}"), placeholders(row.en).size());
        }
    }
}

TEST_F(I18n, TypographyOfFrenchPortugueseAndTurkish) {
    // Column index is Language value minus Korean, matching how t picks its column.
    constexpr std::size_t fr = French - Korean, pt = Portuguese - Korean, tr = Turkish - Korean;
    for (const Row& row : table()) {
        for (std::size_t col : {fr, pt, tr}) {
            SCOPED_TRACE(std::string(row.texts[col]));
            EXPECT_EQ(count(row.texts[col], "'"), 0u) << "apostrophes are U+2019";
        }
        const std::string_view text = row.texts[fr];
        SCOPED_TRACE(std::string(text));
        // Ordinary blanks only: no no-break spaces before ":" "?" or inside « ».
        EXPECT_EQ(count(text, "\u00A0"), 0u);
        EXPECT_EQ(count(text, "\u202F"), 0u);
        // Each " ?" holds one "?", so equal counts mean no French question mark is missing its
        // preceding space. The same holds for ":" and the guillemets below.
        EXPECT_EQ(count(text, "?"), count(text, " ?"));
        EXPECT_EQ(count(text, ":"), count(text, " :"));
        EXPECT_EQ(count(text, "\u00AB"), count(text, "\u00AB "));
        EXPECT_EQ(count(text, "\u00BB"), count(text, " \u00BB"));
    }
}

// Pins ten rows to exact texts, so an edit to any of them, even of punctuation, shows here.
TEST_F(I18n, FixedRowsAreStoredExactly) {
    struct Fixed {
        std::string_view en;
        std::array<std::string_view, 5> texts;
    };
    const Fixed fixed[] = {
        {"Check for Updates…",
         {"업데이트 확인…", "Rechercher des mises à jour…", "Verificar atualizações…", "البحث عن تحديثات…",
          "Güncellemeleri denetle…"}},
        {"Restart to Update…",
         {"재시작하여 업데이트…", "Redémarrer pour mettre à jour…", "Reiniciar para atualizar…",
          "إعادة التشغيل للتحديث…", "Güncellemek için yeniden başlat…"}},
        {"Chat to create viral AI videos.",
         {"대화로 바이럴 AI 영상을 만드세요.", "Créez des vidéos IA virales en discutant.",
          "Crie vídeos virais com IA conversando.", "أنشئ فيديوهات رائجة بالذكاء الاصطناعي عبر الدردشة.",
          "Sohbet ederek viral yapay zekâ videoları oluşturun."}},
        {"Run a command on your Mac",
         {"이 컴퓨터에서 명령 실행", "Exécuter une commande sur cet ordinateur", "Executar um comando neste computador",
          "تشغيل أمر على هذا الكمبيوتر", "Bu bilgisayarda komut çalıştır"}},
        {"Read an address on your network",
         {"네트워크 주소 읽기", "Lire une adresse de votre réseau", "Ler um endereço da sua rede",
          "قراءة عنوان على شبكتك", "Ağınızdaki bir adresi oku"}},
        {"Edit a file", {"파일 편집", "Modifier un fichier", "Editar um arquivo", "تعديل ملف", "Dosya düzenle"}},
        {"Replace a file",
         {"파일 교체", "Remplacer un fichier", "Substituir um arquivo", "استبدال ملف", "Dosyayı değiştir"}},
        {"Save to your project",
         {"프로젝트에 저장", "Enregistrer dans votre projet", "Salvar no seu projeto", "حفظ في مشروعك",
          "Projenize kaydet"}},
        {"A local action", {"로컬 작업", "Une action locale", "Uma ação local", "إجراء محلي", "Yerel bir işlem"}},
        {"{what} ready", {"{what} 준비 완료", "{what} : terminé", "{what}: pronto", "اكتمل: {what}", "{what} hazır"}},
    };
    for (const Fixed& f : fixed) {
        SCOPED_TRACE(std::string(f.en));
        // Walks the Language values from Korean to Turkish. The tag array must list the tags in
        // that same order for lang - Korean to choose both tag and column.
        for (std::uint8_t lang = Korean; lang <= Turkish; ++lang) {
            set_language(std::array{"ko", "fr", "pt", "ar", "tr"}[lang - Korean]);
            // The Japanese argument "ja" would only come back if Japanese were selected, which
            // never happens in this loop.
            EXPECT_EQ(t(f.en, "ja"), f.texts[lang - Korean]);
        }
    }
}

// The tag is trimmed of ASCII and Unicode white space, compared without case, and cut at the first
// '-' or '_', with anything after it ignored ("ko_KR.UTF-8" gives Korean). A subtag that is too
// long, too short, missing, or followed by any other character, such as ';', a zero-width space or
// an invalid byte, leaves English.
TEST_F(I18n, SetLanguageReadsTheTagsPrimarySubtag) {
    struct Case {
        std::string tag;
        Language expected;
    };
    const Case cases[] = {
        {"ja", Japanese},
        {"JA", Japanese},
        {"  ja \t", Japanese},
        {"ja-JP", Japanese},
        {"ja_JP", Japanese},
        {"JA_jp", Japanese},
        {"\u3000ja\u00A0", Japanese},
        {"\u2028ja\n", Japanese},
        {"ko", Korean},
        {"ko_KR.UTF-8", Korean},
        {"fr", French},
        {"fr-", French},
        {"fr-CA", French},
        {"pt-BR", Portuguese},
        {"PT", Portuguese},
        {"ar", Arabic},
        {"ar-EG", Arabic},
        {"tr", Turkish},
        {"tr-TR", Turkish},
        {"", English},
        {"   ", English},
        {"jpn", English},
        {"zh-Hans", English},
        {"-fr", English},
        {"x-ko", English},
        {"ja;q=0.9", English},
        {"english", English},
        {"en-US", English},
        {"j", English},
        {"\u0130T", English},
        {"ja\u200B", English},
        {"\xFF"
         "ja",
         English},
    };
    for (const Case& c : cases) {
        set_language("tr");  // start from a language that no case expects by accident
        // A Turkish case started from "tr" would pass even if set_language ignored its tag, so
        // those cases start from Japanese instead.
        if (c.expected == Turkish) set_language("ja");
        set_language(c.tag);
        EXPECT_EQ(language(), c.expected) << "tag \"" << c.tag << "\"";
    }
}

TEST_F(I18n, TextFollowsTheLanguage) {
    const std::string en = "Deny", ja = "拒否";
    // Comparing data() pointers shows that t returns a view of the caller's own string in English,
    // not a copy.
    EXPECT_EQ(t(en, ja).data(), en.data()) << "English at start";

    set_language("ja");
    EXPECT_EQ(t(en, ja).data(), ja.data());
    EXPECT_EQ(t("Deny", ""), "") << "Japanese is the caller's, even when empty";

    set_language("ko");
    EXPECT_EQ(t(en, ja), "거부");
    // Row 0 is this key's row and column 0 is Korean, so the result points straight into the
    // table.
    EXPECT_EQ(t(en, ja).data(), table()[0].texts[0].data()) << "a view of the table, no copy";

    set_language("fr");
    EXPECT_EQ(t("deny", "x"), "deny") << "keys are case-sensitive";
    const std::string unknown = "Not a key at all";
    // An unknown key returns a view of the English argument itself.
    EXPECT_EQ(t(unknown, "x").data(), unknown.data());
    EXPECT_EQ(t("", "x"), "");

    set_language("en");
    EXPECT_EQ(t("Allow", "許可"), "Allow");
}

// Values are inserted in a single scan, so inserted text is never searched again: a value
// "{shown}" stays literal. Only a brace pair with a name inside it and no further brace forms a
// placeholder, which is why "{{what}}" becomes "{v}". The first binding of a repeated name wins,
// and a name with no binding stays as written.
TEST_F(I18n, FormatTextFillsPlaceholdersInOnePass) {
    struct Case {
        std::string tmpl;
        std::vector<Value> values;
        std::string expected;
    };
    const Case cases[] = {
        {"a {x} b", {{"what", "v"}}, "a {x} b"},
        {"{{what}}", {{"what", "v"}}, "{v}"},
        {"a}b{what", {{"what", "v"}}, "a}b{what"},
        {"{what}{what}", {{"what", "v"}}, "vv"},
        {"{what}", {{"what", "{what}"}}, "{what}"},
        {"{what}", {{"what", "{shown}"}, {"shown", "no"}}, "{shown}"},
        {"{what}", {{"what", "first"}, {"what", "second"}}, "first"},
        {"x{}y", {{"", "E"}}, "xEy"},
        {"{ what }", {{"what", "v"}}, "{ what }"},
        {"{shown} -> {what}.", {{"what", "W"}, {"shown", "S"}}, "S -> W."},
        {"}}{", {}, "}}{"},
        {"", {{"what", "v"}}, ""},
        {"no placeholder", {}, "no placeholder"},
        {"\n{before}\n\n{after}", {{"before", "1\n2"}, {"after", ""}}, "\n1\n2\n\n"},
    };
    // The language is English here and none of these templates is a key, so each template is
    // filled exactly as given.
    for (const Case& c : cases) EXPECT_EQ(format_text(c.tmpl, "ja", c.values), c.expected) << c.tmpl;
}

TEST_F(I18n, FormatTextTranslatesFirst) {
    set_language("ar");
    // The template is looked up first: Arabic takes the table text, Japanese takes the caller's
    // text, and only then is {what} filled.
    EXPECT_EQ(format_text("{what} ready", "{what}の準備ができました", {{"what", "Video"}}), "اكتمل: Video");
    set_language("ja");
    EXPECT_EQ(format_text("{what} ready", "{what}の準備ができました", {{"what", "動画"}}), "動画の準備ができました");
    set_language("tr");
    // An empty Japanese argument does not matter once Turkish is selected; the table row is used,
    // with its own quotation marks.
    EXPECT_EQ(format_text("The Agent wants to run this command in \"{folder}\":", "", {{"folder", "site"}}),
              "Ajan “site” içinde şu komutu çalıştırmak istiyor:");
}

// Exact lowercase kinds map to their keys; any other kind, including "Command", "" and "save ",
// gets "A local action". The English title for "command" differs from its key, so English output
// is not simply the key.
TEST_F(I18n, ApprovalTitles) {
    struct Case {
        std::string_view kind, key, en, ja;
    };
    const Case cases[] = {
        {"command", "Run a command on your Mac", "Run a command on this computer", "このコンピュータでコマンドを実行"},
        {"fetch", "Read an address on your network", "Read an address on your network",
         "ネットワーク上のアドレスを読み込む"},
        {"edit", "Edit a file", "Edit a file", "ファイルを編集"},
        {"replace", "Replace a file", "Replace a file", "ファイルを置き換え"},
        {"save", "Save to your project", "Save to your project", "プロジェクトに保存"},
        {"Command", "A local action", "A local action", "ローカルでの操作"},
        {"", "A local action", "A local action", "ローカルでの操作"},
        {"save ", "A local action", "A local action", "ローカルでの操作"},
    };
    for (const Case& c : cases) {
        set_language("en");
        EXPECT_EQ(approval_title(c.kind), c.en) << c.kind;
        set_language("ja");
        EXPECT_EQ(approval_title(c.kind), c.ja) << c.kind;
        set_language("pt");
        EXPECT_EQ(approval_title(c.kind), t(c.key, c.ja)) << c.kind;
        // Shows that Portuguese really comes from the table and does not fall back to the English
        // title.
        EXPECT_NE(approval_title(c.kind), c.en) << c.kind;
    }
}

// Three readers format a message while the main thread switches among three languages. Any result
// that is not wholly one of the three expected strings counts as bad.
TEST_F(I18n, ReadersOnOtherThreadsSeeOneWholeLanguage) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string s = format_text("{what} ready", "{what}準備完了", {{"what", "X"}});
                if (s != "X ready" && s != "X準備完了" && s != "X hazır") ++bad;
            }
        });
    // i % 3 cycles through en, ja and tr, 2000 switches in all.
    for (int i = 0; i < 2000; ++i) set_language(std::array{"en", "ja", "tr"}[i % 3]);
    // Readers only check stop between calls, so each one finishes its current format_text before
    // join returns.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
