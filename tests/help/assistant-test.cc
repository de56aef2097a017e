// The help assistant: every entry found by its own question, paraphrases found by their
// meaning, questions about other programs refused, and input that must not break it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "help/assistant.h"

namespace kelvarn::help {
namespace {

using ::testing::ElementsAre;

const KbEntry& entry(int number) { return knowledge_base().at(static_cast<size_t>(number - 1)); }

TEST(HelpAssistant, EveryEntryAnswersItsOwnQuestionWithItsPage) {
  const auto& kb = knowledge_base();
  ASSERT_EQ(kb.size(), 63u);
  for (const auto& e : kb) {
    Json a = assistant().ask(e.q);
    EXPECT_EQ(a.value("title", ""), e.q);
    EXPECT_EQ(a["answer"], e.a) << e.q;
    EXPECT_EQ(a["go"], e.go ? Json(*e.go) : Json(nullptr)) << e.q;
    // A click on a topic sends the text as shown; typed in lower case without "?" it is the same.
    std::string typed = e.q;
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!typed.empty() && typed.back() == '?') typed.pop_back();
    EXPECT_EQ(assistant().ask("  " + typed + "  ").value("title", ""), e.q);
  }
  EXPECT_EQ(assistant().topics().front(), "How do I start a job?");
  EXPECT_EQ(assistant().topics().size(), 63u);
}

TEST(HelpAssistant, ParaphrasesFindTheRightEntry) {
  struct Case {
    const char* question;
    int entry;
  } cases[] = {
      {"phone not detected when I plug it in", 2},
      {"which folder are the files saved in", 5},
      {"battery health is blank", 7},
      {"copy pictures from the camera roll to the computer", 10},
      {"backup failed because there is not enough free space", 14},
      {"backup password mismatch", 16},
      {"transfer data from old iphone to new iphone", 17},
      {"find my is on and the restore stops", 19},
      {"get back deleted pictures", 28},
      {"instagram messages", 31},
      {"whatsap to samsung", 34},
      {"whatsapp business app", 35},
      {"sign in to icloud and download the photos", 38},
      {"put the backup on google drive", 42},
      {"phone frozen on apple logo", 45},
      {"forgot the passcode, phone is disabled", 46},
      {"what do the panic logs mean", 48},
      {"make a pdf report for the customer", 51},
      {"port 8765 address already in use", 52},
      {"is my phone hacked or monitored by spyware", 57},
      {"voicemail and call history", 55},
      {"scan is slow and stuck at a percent", 60},
  };
  for (const auto& c : cases) {
    Json a = assistant().ask(c.question);
    EXPECT_EQ(a.value("title", "(no match)"), entry(c.entry).q) << c.question;
  }
}

TEST(HelpAssistant, RefusesQuestionsAboutOtherPrograms) {
  const char* questions[] = {
      "what is the best alternative to this app",
      "Is iMazing better?",
      "how do I use 3uTools to flash",
      "dr.fone whatsapp transfer",
      "Dr Fone recovery",
      "can Tenorshare ReiBoot fix a boot loop",
      "does PhoneRescue find deleted photos",
      "which software recovers more",
      "is there a better app for backups",
      "CopyTrans contacts export",
      "what   software should I buy",  // three spaces: no phrase
  };
  for (size_t i = 0; i + 1 < std::size(questions); ++i) {
    Json a = assistant().ask(questions[i]);
    EXPECT_EQ(a.value("scope", false), true) << questions[i];
    EXPECT_EQ(a["answer"],
              "I can only help with this Brevane - I don't give advice about other programs.\n"
              "Tell me what you're trying to do (e.g. 'move WhatsApp to a new iPhone') and I'll show you how to do it "
              "here.");
    EXPECT_THAT(a["related"], ElementsAre(entry(1).q, entry(2).q));
  }
  // Only at word boundaries, and names of parts of this app are not other programs.
  for (const char* q : {"alternatives", "what is the backup password", "transtools", "other  software",
                        questions[std::size(questions) - 1]})
    EXPECT_FALSE(assistant().ask(q).contains("scope")) << q;
}

TEST(HelpAssistant, FixedAnswersForEmptyUnusableAndUnknownQuestions) {
  for (const char* q : {"", "   \t\n "}) {
    EXPECT_EQ(assistant().ask(q), (Json{{"answer", "Type a question about the app, e.g. 'how do I recover deleted photos?'"},
                                        {"related", Json::array()}}));
  }
  const Json no_words{{"answer", "Could you say a bit more? For example: 'backup failed', 'export photos', 'phone not detected'."},
                      {"related", Json::array()},
                      {"low", true}};
  // Only stop words, only emoji, single letters, bytes that are not UTF-8.
  for (std::string q : {std::string("the a is"), std::string("\xF0\x9F\x98\x80\xF0\x9F\x93\xB1 \xE2\x9D\xA4"),
                        std::string("a b c ?"), std::string("\xFF\xFE\xC3(\xED\xA0\x80")})
    EXPECT_EQ(assistant().ask(q), no_words) << q;

  Json unknown = assistant().ask("xyz qqq");
  EXPECT_EQ(unknown["related"], Json::array());
  EXPECT_EQ(unknown["low"], true);
  EXPECT_EQ(unknown["answer"],
            "Sorry, I don't have an answer for that yet.\n"
            "Try other words, pick one of the topics below, or send it to us with Contact support - we'll reply by email.");
  // A weak match still offers the best entries that scored anything.
  Json weak = assistant().ask("charger adapter cable");
  EXPECT_EQ(weak["low"], true);
  EXPECT_THAT(weak["related"], ElementsAre(entry(2).q));
  EXPECT_LE(weak["related"].size(), 3u);
}

TEST(HelpAssistant, LongQuestionsAreCutNotRefused) {
  // 100,000 characters: only the first 500 count, so the words past them change nothing.
  std::string q = "whatsapp business";
  q += std::string(480, ' ');
  q += std::string(100000, 'x') + " icloud photos download sign in";
  Json a = assistant().ask(q);
  EXPECT_EQ(a.value("title", ""), entry(35).q);
  // Cut by characters, never inside one: 600 two-byte letters stay valid UTF-8.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(assistant().ask(accents)["low"], true);
  EXPECT_NO_THROW((void)dump_json(assistant().ask(accents + "\xC3")));
}

TEST(HelpAssistant, NormalisesWords) {
  EXPECT_EQ(stem("crashes"), "panic");
  EXPECT_EQ(stem("detected"), "detected");
  EXPECT_EQ(stem("photos"), "photo");
  EXPECT_EQ(stem("crashing"), "panic");
  EXPECT_EQ(stem("restarting"), "panic");
  EXPECT_EQ(stem("goes"), "goes");     // four characters: nothing cut
  EXPECT_EQ(stem("boxes"), "box");     // one suffix only, the first that fits
  EXPECT_EQ(stem("passes"), "password");  // "pass", then its synonym
  EXPECT_THAT(words("My iPhone keeps crashing and restarting"), ElementsAre("iphone", "keep", "panic", "panic"));
  EXPECT_THAT(words("can't whatsap to SAMSUNG"), ElementsAre("whatsapp", "android"));
  EXPECT_THAT(words("iOS-17.2 A1 x"), ElementsAre("ios", "17", "a1"));
}

TEST(HelpAssistant, ScoringOrderAndTies) {
  // Two entries that score the same: the later one is answered.
  Assistant twins({{"Backup", "", "One.", std::nullopt}, {"Backup?", "", "Two.", "home"},
                   {"Export gamma", "", "Three.", std::nullopt}});
  auto s = twins.scores("backup");
  EXPECT_DOUBLE_EQ(s[0], s[1]);
  Json a = twins.ask("backup");
  EXPECT_EQ(a["title"], "Backup?");
  EXPECT_EQ(a["go"], "home");

  // Question words outweigh keywords, keywords outweigh answer words.
  Assistant weights({{"Lantern", "", "x", std::nullopt}, {"Other", "lantern", "x", std::nullopt},
                     {"Third", "", "lantern", std::nullopt}});
  auto w = weights.scores("lanterns");  // not the exact question: no bonus
  EXPECT_GT(w[0], w[1]);
  EXPECT_GT(w[1], w[2]);
  // Exact figures for one question: idf with N = 3 and DF = 2 ("lantern" in q of 1 and k of 2).
  double idf = 0.6 + std::log(1.0 + 3.0 / 3.0);
  EXPECT_NEAR(w[0], 3 * idf / 2.2, 1e-12);
  EXPECT_NEAR(w[1], 2 * idf / 2.2 - 0.25, 1e-12);
  EXPECT_NEAR(w[2], 0.5 / 2.2 - 0.25, 1e-12);
  EXPECT_EQ(weights.ask("lantern")["title"], "Lantern");
  EXPECT_NEAR(weights.scores("Lantern??")[0], w[0] + 50, 1e-12);
}

TEST(HelpAssistant, RelatedQuestionsFollowTheBestAnswer) {
  // Ten entries, six holding "lamp" in their question; each further question word costs
  // 0.25, so the scores fall in known steps.
  Assistant kb({{"Lamp", "", "x", std::nullopt},
                {"Lamp red green", "", "x", std::nullopt},
                {"Lamp red green blue", "", "x", std::nullopt},
                {"Lamp red", "", "x", std::nullopt},
                {"Lamp blue green", "", "x", std::nullopt},
                {"Lamp red blue", "", "x", std::nullopt},
                {"Kettle", "", "x", std::nullopt},
                {"Toaster", "", "x", std::nullopt},
                {"Fridge", "", "x", std::nullopt},
                {"Oven", "", "x", std::nullopt}});
  const auto& e = kb.entries();

  // "lamp": 0 is best (above 2.0), then 3, then a three-way tie of 1, 4 and 5 at 1.5 or
  // more, then 2 below it. Places 2 to 4 in score order, the later entry first in a tie,
  // so 1 is left out although it scores enough.
  auto s = kb.scores("lamp");
  EXPECT_GE(s[0], 2.0);
  EXPECT_DOUBLE_EQ(s[1], s[4]);
  EXPECT_DOUBLE_EQ(s[1], s[5]);
  EXPECT_GE(s[1], 1.5);
  EXPECT_LT(s[1], s[3]);
  Json a = kb.ask("lamp");
  EXPECT_EQ(a["title"], e[0].q);
  EXPECT_THAT(a["related"], ElementsAre(e[3].q, e[5].q, e[4].q));

  // "lamp blue": 5 and 4 tie at the top (5 answers), 2 follows; 0 is fourth but below 1.5,
  // so only two related questions remain.
  auto t = kb.scores("lamp blue");
  EXPECT_DOUBLE_EQ(t[4], t[5]);
  EXPECT_GT(t[2], 1.5);
  EXPECT_GT(t[0], 1.0);
  EXPECT_LT(t[0], 1.5);
  EXPECT_GT(t[0], t[3]);
  Json b = kb.ask("lamp blue");
  EXPECT_EQ(b["title"], e[5].q);
  EXPECT_THAT(b["related"], ElementsAre(e[4].q, e[2].q));

  // The same on the built-in knowledge base: never the answer itself, at most three.
  a = assistant().ask("backup failed");
  ASSERT_TRUE(a.contains("title")) << a.dump();
  EXPECT_LE(a["related"].size(), 3u);
  for (const auto& r : a["related"]) EXPECT_NE(r, a["title"]);
}

TEST(HelpAssistant, BrokenKnowledgeBaseFilesAreNamed) {
  EXPECT_THROW((void)parse_knowledge_base("{}"), std::runtime_error);
  try {
    (void)parse_knowledge_base(R"([{"q":"a","k":"","a":["x"]},{"q":"b","k":"","a":["y"],"go":"nowhere"}])");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "knowledge-base entry 2: unknown view in \"go\"");
  }
  EXPECT_THROW((void)parse_knowledge_base(R"([{"q":"a","k":"","a":[]}])"), std::runtime_error);
}

}  // namespace
}  // namespace kelvarn::help
