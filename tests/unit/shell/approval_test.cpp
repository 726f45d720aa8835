#include "shell/approval.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "base/random.h"
#include "base/settings.h"
#include "language_fixture.h"
#include "scripted_prompts.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;
using test::scriptedPrompts;

class approveQuestionTest : public ::testing::Test {
 protected:
  void SetUp() override { language.use("en"); }
  void TearDown() override {
    prompts->release();
  }

  test::languageFolder language;
  std::shared_ptr<scriptedPrompts> prompts = std::make_shared<scriptedPrompts>();
};

TEST_F(approveQuestionTest, OnlyAnExplicitYesApproves) {
  struct answerCase {
    const char* name;
    int code;
    bool approved;
  };
  const answerCase cases[] = {
      {"yes", promptYes, true},
      {"no", promptNo, false},
      {"enter on the default button", promptNo, false},
      {"prompt could not be shown", promptFailed, false},
      {"unknown code", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompts->immediate = c.code;
    EXPECT_EQ(approveQuestion(context::background(), "Oxae-bridge (Ombrix)", "Izinkan?", prompts), c.approved);
  }
}

TEST_F(approveQuestionTest, ShowsTranslatedTextsAndRaisesByThatTitle) {
  prompts->immediate = promptNo;
  approveQuestion(context::background(), "Oxae-bridge (Izin Ombrix)", "Izin website dibatalkan", prompts);
  ASSERT_EQ(prompts->shown().size(), 1u);
  EXPECT_EQ(prompts->shown()[0].title, "Oxae-bridge (Ombrix Permission)");
  EXPECT_EQ(prompts->shown()[0].text, "Website permission was cancelled");
  EXPECT_EQ(prompts->raised(), std::vector<std::string>{"Oxae-bridge (Ombrix Permission)"});

  language.use("id");
  approveQuestion(context::background(), "Oxae-bridge (Izin Ombrix)", "Izin website dibatalkan", prompts);
  EXPECT_EQ(prompts->shown()[1].title, "Oxae-bridge (Izin Ombrix)");
  EXPECT_EQ(prompts->shown()[1].text, "Izin website dibatalkan");
}

TEST_F(approveQuestionTest, CallerEndingWhileOpenRefusesAndClosesThePrompt) {
  auto ctx = context::withCancel(context::background());
  auto asked = std::async(std::launch::async, [&] { return approveQuestion(ctx, "T", "text", prompts); });
  ASSERT_TRUE(prompts->waitShown(1));
  ctx->cancel();
  ASSERT_EQ(asked.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  EXPECT_TRUE(prompts->wasClosed("T"));
  EXPECT_TRUE(prompts->waitFinished(1));
}

TEST_F(approveQuestionTest, DeadlineEndingWhileOpenRefuses) {
  // Long enough for the prompt to be up before it passes, even on a loaded machine.
  auto ctx = context::withTimeout(context::background(), 400ms);
  EXPECT_FALSE(approveQuestion(ctx, "T", "text", prompts));
  EXPECT_TRUE(prompts->wasClosed("T"));
}

TEST_F(approveQuestionTest, EndedContextShowsNothing) {
  auto ctx = context::withCancel(context::background());
  ctx->cancel();
  prompts->immediate = promptYes;
  EXPECT_FALSE(approveQuestion(ctx, "T", "text", prompts));
  EXPECT_TRUE(prompts->shown().empty());
}

TEST_F(approveQuestionTest, YesAfterTheCallerEndedRefuses) {
  // The box cannot be found, and the person clicks "Yes" only after the caller gave up.
  prompts->findable = false;
  prompts->answerWhenAbandoned = promptYes;
  auto ctx = context::withCancel(context::background());
  auto asked = std::async(std::launch::async, [&] { return approveQuestion(ctx, "T", "text", prompts); });
  ASSERT_TRUE(prompts->waitShown(1));
  auto ended = std::chrono::steady_clock::now();
  ctx->cancel();
  EXPECT_FALSE(asked.get());
  // The late answer ends the wait at once instead of the full search.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, approvalSearchTime);
}

TEST_F(approveQuestionTest, PromptNeverFoundGivesUpAfterTheSearch) {
  prompts->findable = false;
  auto ctx = context::withCancel(context::background());
  auto asked = std::async(std::launch::async, [&] { return approveQuestion(ctx, "T", "text", prompts); });
  ASSERT_TRUE(prompts->waitShown(1));
  auto ended = std::chrono::steady_clock::now();
  ctx->cancel();
  EXPECT_FALSE(asked.get());
  auto waited = std::chrono::steady_clock::now() - ended;
  EXPECT_GE(waited, approvalSearchTime);
  // Looked again every step, not once.
  EXPECT_GE(prompts->closeCalls(), 20);
}

TEST_F(approveQuestionTest, NoDisplayRefusesWithoutAsking) {
  prompts->missing = "no display";
  prompts->immediate = promptYes;
  EXPECT_FALSE(approveQuestion(context::background(), "T", "text", prompts));
  EXPECT_TRUE(prompts->shown().empty());
}

TEST(cleanLabel, RemovesControlCharacters) {
  struct labelCase {
    std::string label;
    std::string cleaned;
  };
  const labelCase cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"Pixel\n8", "Pixel8"},
      {"a\r\n\tb", "ab"},
      {std::string("nul\0inside", 10), "nulinside"},
      {"del\x7f" "ete", "delete"},
      {"\x1b[31mred", "[31mred"},
      {"caf\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x93\xb1", "caf\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x93\xb1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanLabel(c.label), c.cleaned) << c.label;
}

TEST(desktopPrompt, TextsInBothLanguages) {
  test::languageFolder language;
  auto prompt = desktopPrompt("Pixel\n8", "1a2b3c4d");
  language.use("id");
  EXPECT_EQ(nativeText(prompt.title), "Corvane (Konfirmasi 1a2b3c4d)");
  EXPECT_EQ(nativeText(prompt.text),
            "Permintaan akses dari Pixel8.\n\nIzinkan perangkat ini melihat layar, mendengar audio, dan mengendalikan "
            "Windows? Setujui hanya perangkat yang Anda kenal.\n\nHentikan berbagi mencabut akses.");
  language.use("en");
  EXPECT_EQ(nativeText(prompt.title), "Corvane (Confirmation 1a2b3c4d)");
  EXPECT_EQ(nativeText(prompt.text),
            "Access request from Pixel8.\n\nAllow this device to view your screen, hear audio, and control Windows? "
            "Approve only devices you recognize.\n\nStopping sharing revokes access.");
}

TEST(websitePrompt, TextsInBothLanguages) {
  test::languageFolder language;
  auto prompt = websitePrompt("https://corvane.oxae.id", "00ff00ff");
  language.use("id");
  EXPECT_EQ(nativeText(prompt.title), "Corvane (Izin situs 00ff00ff)");
  EXPECT_EQ(nativeText(prompt.text),
            "Izinkan situs resmi Corvane mengendalikan Mulai Berbagi dan Berhenti Berbagi pada PC ini?\n\n"
            "https://corvane.oxae.id\n\nSetiap permintaan koneksi dari HP tetap memerlukan persetujuan Anda di PC.");
  language.use("en");
  EXPECT_EQ(nativeText(prompt.title), "Corvane (Website Permission 00ff00ff)");
  EXPECT_EQ(nativeText(prompt.text),
            "Allow the official Corvane website to start and stop sharing on this PC?\n\nhttps://corvane.oxae.id\n\n"
            "Every connection request still requires your approval on the PC.");
}

TEST(approvalTag, EightFreshHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto tag = approvalTag();
    ASSERT_TRUE(tag);
    EXPECT_TRUE(std::regex_match(*tag, std::regex("[0-9a-f]{8}"))) << *tag;
    seen.insert(*tag);
  }
  EXPECT_GT(seen.size(), 45u);
}

// Without a random source there is no tag to tell prompts apart: both approvals
// refuse without showing anything, and the process goes on.
TEST_F(approveQuestionTest, FailedRandomSourceRefusesWithoutAPrompt) {
  prompts->immediate = promptYes;
  failRandomSourceForTesting(true);
  const bool desktop = approveDesktop(context::background(), "Phone A", prompts);
  const bool website = approveWebsite(context::background(), prompts);
  failRandomSourceForTesting(false);
  EXPECT_FALSE(desktop);
  EXPECT_FALSE(website);
  EXPECT_TRUE(prompts->shown().empty());
  EXPECT_TRUE(approveDesktop(context::background(), "Phone A", prompts));
}

TEST_F(approveQuestionTest, TwoDesktopPromptsAtOnceAreIndependent) {
  auto first = std::async(std::launch::async, [&] { return approveDesktop(context::background(), "Phone A", prompts); });
  ASSERT_TRUE(prompts->waitShown(1));
  auto secondCtx = context::withCancel(context::background());
  auto second = std::async(std::launch::async, [&] { return approveDesktop(secondCtx, "Phone B", prompts); });
  ASSERT_TRUE(prompts->waitShown(2));
  auto shown = prompts->shown();
  const std::regex title("Corvane \\(Confirmation [0-9a-f]{8}\\)");
  ASSERT_TRUE(std::regex_match(shown[0].title, title)) << shown[0].title;
  ASSERT_TRUE(std::regex_match(shown[1].title, title)) << shown[1].title;
  ASSERT_NE(shown[0].title, shown[1].title);
  EXPECT_TRUE(shown[0].text.starts_with("Access request from Phone A."));
  EXPECT_TRUE(shown[1].text.starts_with("Access request from Phone B."));

  // Ending the second caller closes only its own prompt; the first still gets its answer.
  secondCtx->cancel();
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(prompts->wasClosed(shown[1].title));
  EXPECT_FALSE(prompts->wasClosed(shown[0].title));
  prompts->answer(shown[0].title, promptYes);
  EXPECT_TRUE(first.get());
}

TEST_F(approveQuestionTest, WebsitePromptNamesTheMirrorSite) {
  settings mirror = currentSettings();
  mirror.mirrorOrigin = "https://mirror.test";
  replaceSettings(mirror);
  prompts->immediate = promptYes;
  EXPECT_TRUE(approveWebsite(context::background(), prompts));
  auto shown = prompts->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(std::regex_match(shown[0].title, std::regex("Corvane \\(Website Permission [0-9a-f]{8}\\)")));
  EXPECT_NE(shown[0].text.find("?\n\nhttps://mirror.test\n\nEvery"), std::string::npos) << shown[0].text;
}

}  // namespace
}  // namespace oxae
