// The form browser's contract with form publishers and the display engine, one test per behaviour they
// rely on, driven through a scripted renderer.
#include <gtest/gtest.h>

#include <cstring>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/firmware/Machine.h"
#include "host/forms/Ifr.h"
#include "host/forms/tests/BrowserFixture.h"

namespace {

using namespace forms_test;
using host::forms::ScriptedRenderer;
using R = ScriptedRenderer;

// The sets differ in the second field and in the last byte. Each value serves both as a form set's
// GUID and as the GUID of its store, so a configuration header naming kSetA begins with its bytes
// in memory order: 6b3f1e20 becomes 201e3f6b.
const EFI_GUID kSetA = {0x6b3f1e20, 0x1111, 0x4c2a, {0x9a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};
const EFI_GUID kSetB = {0x6b3f1e20, 0x2222, 0x4c2a, {0x9a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}};
const EFI_GUID kSetC = {0x6b3f1e20, 0x3333, 0x4c2a, {0x9a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x62}};

// Questions carrying this flag are the ones whose actions reach the publisher's OnCallback.
constexpr uint8_t kCallback = EFI_IFR_FLAG_CALLBACK;

// Every test gets a freshly booted platform and shuts it down afterwards. Tests that loop over
// cases boot again inside the loop, so that one case's store and browser state cannot decide the
// next.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override { BootPlatform(); }
  void TearDown() override { host::Shutdown(); }

  // Runs one whole browser session and returns only when it ends. EFI_SUCCESS means the form was
  // left; EFI_ABORTED means the script ran out of steps while a page was still up, which many
  // tests use as their normal ending. The protocol is fetched on each call, so the helper still
  // works after a test boots the platform again.
  EFI_STATUS Send(Publisher &P, const EFI_GUID &Set, EFI_BROWSER_ACTION_REQUEST *Request = nullptr,
                  EFI_FORM_ID Form = 0) {
    EFI_FORM_BROWSER2_PROTOCOL *B = host::forms::FormBrowser();
    // SendForm takes a pointer to a mutable GUID, so the constant is copied first.
    EFI_GUID Guid = Set;
    return B->SendForm(B, &P.Hii, 1, &Guid, Form, nullptr, Request);
  }
};

// A form set of one form over a 16-byte store "Data": numeric 1 at offset 0 (one byte, 0-100),
// checkbox 2 at offset 1, one-of 3 at offset 2 (two bytes: 10, 20, 30).
Ifr BasicForm(const EFI_GUID &Set, uint8_t NumericFlags = 0) {
  // NumericFlags reaches question 1 alone. Questions 2 and 3 stay plain, so a test that passes the
  // callback or reset flag can tie what it sees to that one question.
  Ifr F;
  F.FormSet(Set, 1).VarStore(1, Set, "Data", 16).Form(1, 2);
  F.Numeric(1, 1, 0, 3, NumericFlags, 0, 0, 100, 1);
  F.Checkbox(2, 1, 1, 4, 0, 0);
  F.OneOf(3, 1, 2, 5, 0, 1).Option(6, 0, 1, 10).Option(7, 0, 1, 20).Option(8, 0, 1, 30).End();
  // The first End closes the form, the second the form set. These four bytes are the tail that the
  // malformed cases cut off or insert in front of.
  F.End().End();
  return F;
}

// ---- Reading IFR ----

TEST_F(Browser, RefusesMalformedFormsPackages) {
  // Builds a new copy each time, so every case damages its own bytes and the rest of the form
  // stays well formed.
  auto Valid = [] { return BasicForm(kSetA).Bytes; };
  // Bytes returns the opcodes without a package header; the loop lets Package() add it. A refusal
  // therefore comes from the opcodes and not from a bad header. EFI_UNSUPPORTED marks well-formed
  // input the browser cannot handle, EFI_VOLUME_CORRUPTED input that breaks the format.
  struct Case {
    const char *What;
    std::function<std::vector<uint8_t>()> Bytes;
    EFI_STATUS Expected;
  } Cases[] = {
      {"an opcode the browser does not know",
       [] {
         Ifr F;
         F.FormSet(kSetA, 1).Form(1, 2).Op(0x7E, {0, 0}).End().End();
         return F.Bytes;
       },
       EFI_UNSUPPORTED},
      {"a name/value store, which the browser does not keep",
       [] {
         Ifr F;
         // Eighteen bytes are the full body of this opcode, a two-byte store id and a GUID, so the
         // refusal is about the kind of store and not about its length.
         F.FormSet(kSetA, 1).Op(0x25, std::vector<uint8_t>(18, 1)).Form(1, 2).End().End();
         return F.Bytes;
       },
       EFI_UNSUPPORTED},
      {"a scope that never closes",
       [&] {
         auto B = Valid();
         // Cuts the final two-byte End, which leaves the form closed but the form set open.
         B.resize(B.size() - 2);
         return B;
       },
       EFI_VOLUME_CORRUPTED},
      {"a length past the end",
       [&] {
         auto B = Valid();
         // An End opcode that claims five bytes when only two are left in the package.
         B.push_back(0x29);
         B.push_back(0x05);
         return B;
       },
       EFI_VOLUME_CORRUPTED},
      {"a zero length",
       [&] {
         auto B = Valid();
         // Goes in just before the two closing Ends, where a statement is allowed. A reader that
         // advanced by the stated length would stay on this opcode forever.
         B.insert(B.end() - 4, {0x02, 0x00});
         return B;
       },
       EFI_VOLUME_CORRUPTED},
      {"an end without a scope",
       [&] {
         auto B = Valid();
         // The form set is already closed at this point, so one more End has no scope left to
         // close.
         B.insert(B.end(), {0x29, 0x02});
         return B;
       },
       EFI_VOLUME_CORRUPTED},
      {"a checkbox shorter than its layout",
       [] {
         Ifr F;
         // The six bytes hold the prompt, the help and question id 9, then stop before the store
         // id, the offset and the flags.
         F.FormSet(kSetA, 1).Form(1, 2).Op(0x06, {3, 0, 0, 0, 9, 0}).End().End();
         return F.Bytes;
       },
       EFI_VOLUME_CORRUPTED},
      {"a store name that is not terminated",
       [] {
         Ifr F;
         F.FormSet(kSetA, 1);
         // Twenty bytes cover the GUID, the store id and the size; byte 16 makes the id 1. The
         // name follows as the bytes A and B with no zero, so a reader looking for the end of the
         // string would run on into the next opcode.
         std::vector<uint8_t> B(20, 0);
         B[16] = 1;
         B.insert(B.end(), {'A', 'B'});
         F.Op(0x24, B).Form(1, 2).End().End();
         return F.Bytes;
       },
       EFI_VOLUME_CORRUPTED},
      {"an operand outside a condition",
       [] {
         Ifr F;
         F.FormSet(kSetA, 1).Form(1, 2).True().End().End();
         return F.Bytes;
       },
       EFI_VOLUME_CORRUPTED},
      {"a question naming a store that is not there",
       [] {
         Ifr F;
         // The checkbox asks for store 7, while the form set declares no store at all.
         F.FormSet(kSetA, 1).Form(1, 2).Checkbox(2, 7, 0, 4, 0, 0).End().End();
         return F.Bytes;
       },
       EFI_VOLUME_CORRUPTED},
      {"two questions with one id",
       [] {
         Ifr F;
         F.FormSet(kSetA, 1).Form(1, 2).Action(2, 4, 0).Action(2, 5, 0).End().End();
         return F.Bytes;
       },
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case &C : Cases) {
    Ifr F;
    F.Bytes = C.Bytes();
    std::vector<uint8_t> Package = F.Package();
    std::vector<std::unique_ptr<host::forms::FormSet>> Sets;
    EXPECT_EQ(host::forms::ReadFormsPackage(Package.data(), Package.size(), &Sets), C.Expected) << C.What;
    // A refused package must hand out nothing, not even the form sets read before the fault was
    // met.
    EXPECT_TRUE(Sets.empty()) << C.What;
  }
  // SendForm hands the refusal back instead of showing a form with a piece missing.
  Publisher P(kSetA, u"Data", 16);
  Ifr Bad;
  Bad.FormSet(kSetA, 1).Form(1, 2).Op(0x7E, {0, 0}).End().End();
  P.Publish(Bad.Package());
  R Renderer;
  // The status alone would not show that the user was spared a partial form; the empty page list
  // does.
  EXPECT_EQ(Send(P, kSetA), EFI_UNSUPPORTED);
  EXPECT_TRUE(Renderer.Pages.empty());
}

TEST_F(Browser, ReaderSurvivesMutatedPackages) {
  // Every read is bounded: under the address sanitizer a read past the exact-size buffer would abort.
  std::vector<uint8_t> Base = BasicForm(kSetA).Package();
  uint32_t Seed = 12345;
  // Unsigned arithmetic wraps at 32 bits without undefined behaviour, and the fixed seed makes a
  // failing round repeatable.
  auto Next = [&] { return Seed = Seed * 1103515245u + 12345u; };
  for (int Round = 0; Round < 4000; ++Round) {
    std::vector<uint8_t> Bytes = Base;
    int Changes = 1 + (int)(Next() % 4);
    // Positions start at 4 so that the package header is left alone; only opcodes are damaged.
    for (int I = 0; I < Changes; ++I) Bytes[4 + Next() % (Bytes.size() - 4)] = (uint8_t)(Next() >> 16);
    // Cuts about a third of the rounds to a length between 4 and one less than the full size, so
    // the header always survives.
    if (Next() % 3 == 0) Bytes.resize(4 + Next() % (Bytes.size() - 4));
    // The length sits in the low 24 bits and the package type in the top 8. It is rewritten after
    // the cut so that it agrees with the buffer; otherwise a shortened round would test a header
    // mismatch and not the opcode reader.
    uint32_t Header = (uint32_t)Bytes.size() | (EFI_HII_PACKAGE_FORMS << 24);
    std::memcpy(Bytes.data(), &Header, 4);
    std::vector<std::unique_ptr<host::forms::FormSet>> Sets;
    // The status is ignored on purpose: a mutated package may still be valid, and finishing
    // without a bad read is the whole test.
    host::forms::ReadFormsPackage(Bytes.data(), Bytes.size(), &Sets);
  }
}

// ---- Callbacks ----

TEST_F(Browser, FormOpenReachesSuppressedCallbackQuestionsAndRetrieveOnlyShownOnes) {
  Publisher P(kSetA, u"Data", 16);
  Ifr F;
  F.FormSet(kSetA, 1).VarStore(1, kSetA, "Data", 16).Form(1, 2);
  // The condition is constantly true, so question 1 never appears on a page. It still belongs to
  // the form, which is why it is told of the opening but is not asked to retrieve a value.
  F.SuppressIf().True().Checkbox(1, 1, 0, 3, kCallback, 0).End();
  F.Checkbox(2, 1, 1, 4, kCallback, 0);
  F.End().End();
  P.Publish(F.Package());
  std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>> Heard;
  P.OnCallback = [&](EFI_BROWSER_ACTION A, EFI_QUESTION_ID Q, UINT8, EFI_IFR_TYPE_VALUE *,
                     EFI_BROWSER_ACTION_REQUEST *) {
    Heard.push_back({A, Q});
    return EFI_SUCCESS;
  };
  R Renderer;
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);  // the script ends at the first page
  std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>> Expected = {
      {EFI_BROWSER_ACTION_FORM_OPEN, 1}, {EFI_BROWSER_ACTION_FORM_OPEN, 2}, {EFI_BROWSER_ACTION_RETRIEVE, 2}};
  EXPECT_EQ(Heard, Expected);
  ASSERT_EQ(Renderer.Pages.size(), 1u);
  EXPECT_EQ(Renderer.Pages[0].Questions, std::vector<EFI_QUESTION_ID>{2});
  // The store was read before any callback, and before the page.
  auto Trace = host::forms::Trace();
  // Guards the index below. The search is limited to position 0, so it can match only when the
  // entry begins with the text.
  ASSERT_GE(Trace.size(), 3u);
  EXPECT_EQ(Trace[1].rfind("ExtractConfig GUID=", 0), 0u) << Trace[1];
}

TEST_F(Browser, ChangingCallbackThatUpdatesTheFormIsReread) {
  // The replacement form keeps question 1 at offset 0, drops questions 2 and 3 and adds checkbox
  // 9. Finding 42 on the second page shows that the value being entered when the form was replaced
  // survives the reread.
  Publisher P(kSetA, u"Data", 16);
  Ifr Before = BasicForm(kSetA, kCallback);
  Ifr After;
  After.FormSet(kSetA, 1).VarStore(1, kSetA, "Data", 16).Form(1, 2);
  After.Numeric(1, 1, 0, 3, kCallback, 0, 0, 100, 1).Checkbox(9, 1, 5, 4, 0, 0).End().End();
  P.Publish(Before.Package());
  P.OnCallback = [&](EFI_BROWSER_ACTION A, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
    // Replaces the package while the browser is still inside the callback. Limiting it to CHANGING
    // lets the form open with the old questions and ties the reread to this one action.
    if (A == EFI_BROWSER_ACTION_CHANGING) P.Replace(After.Package());
    return EFI_SUCCESS;
  };
  R Renderer;
  Renderer.Then(R::SetNumber(1, 42));
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);
  ASSERT_EQ(Renderer.Pages.size(), 2u);
  EXPECT_EQ(Renderer.Pages[0].Questions, (std::vector<EFI_QUESTION_ID>{1, 2, 3}));
  EXPECT_EQ(Renderer.Pages[1].Questions, (std::vector<EFI_QUESTION_ID>{1, 9}));
  EXPECT_EQ(Renderer.Pages[1].Numbers[1], 42u);
  auto Trace = host::forms::Trace();
  auto At = std::find(Trace.begin(), Trace.end(), "Callback CHANGING 1");
  // The next line looks at the entry after this one, so the search must have succeeded. Being
  // adjacent, the reread is shown to happen before any further callback, CHANGED included.
  ASSERT_NE(At, Trace.end());
  EXPECT_EQ(*(At + 1), "Reread");
}

TEST_F(Browser, ValueChangeCallsChangingBeforeAcceptingAndChangedAfter) {
  Publisher P(kSetA, u"Data", 16);
  P.Publish(BasicForm(kSetA, kCallback).Package());
  std::vector<std::string> Heard;
  // Captured by reference, so a script step can alter the publisher's reply in the middle of the
  // session.
  EFI_STATUS Answer = EFI_SUCCESS;
  P.OnCallback = [&](EFI_BROWSER_ACTION A, EFI_QUESTION_ID Q, UINT8, EFI_IFR_TYPE_VALUE *V,
                     EFI_BROWSER_ACTION_REQUEST *) {
    // Opening, retrieving and closing also arrive here and are left out. An entry reads
    // action:value, with 0 for CHANGING and 1 for CHANGED.
    if (A == EFI_BROWSER_ACTION_CHANGING || A == EFI_BROWSER_ACTION_CHANGED)
      Heard.push_back(std::to_string(A) + ":" + std::to_string(V->u8));
    return A == EFI_BROWSER_ACTION_CHANGING ? Answer : EFI_SUCCESS;
  };
  R Renderer;
  // This step runs on the second page and sets the refusal before it hands over the input, so the
  // value 9 is already refused when CHANGING is called for it.
  Renderer.Then(R::SetNumber(1, 7)).Then([&](RENDER_FORM *F, RENDER_USER_INPUT *In) {
    Answer = EFI_ACCESS_DENIED;  // the publisher refuses the next change
    R::SetNumber(1, 9)(F, In);
  });
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);
  // The value 7 is heard twice, before and after acceptance. The value 9 is heard once: a refused
  // change never gets its CHANGED call, so there is no "1:9".
  EXPECT_EQ(Heard, (std::vector<std::string>{"0:7", "1:7", "0:9"}));
  ASSERT_EQ(Renderer.Pages.size(), 3u);
  EXPECT_EQ(Renderer.Pages[1].Numbers[1], 7u);
  EXPECT_EQ(Renderer.Pages[2].Numbers[1], 7u);  // the refused value was not taken
}

TEST_F(Browser, CallbackReferenceHearsChangingBeforeItIsFollowedAndChangedAfter) {
  Publisher P(kSetA, u"Data", 16);
  Ifr F;
  // Form 1 holds reference 5, which leads to form 2 with checkbox 6. Both carry the callback flag,
  // so the trace shows how closing one form and opening the other interleave.
  F.FormSet(kSetA, 1).VarStore(1, kSetA, "Data", 16);
  F.Form(1, 2).Ref(5, 3, 2, kCallback).End();
  F.Form(2, 4).Checkbox(6, 1, 0, 5, kCallback, 0).End();
  F.End();
  P.Publish(F.Package());
  P.OnCallback = [&](EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
    return EFI_SUCCESS;
  };
  R Renderer;
  Renderer.Then(R::Choose(5)).Then(R::Escape());
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);
  // CHANGED for reference 5 comes only after form 2 has been opened and its values retrieved. Esc
  // then closes form 2 and opens form 1 anew, with a second FORM_OPEN and RETRIEVE. No FORM_CLOSE
  // ends the list, because the script runs out there.
  auto Calls = Matching(host::forms::Trace(), "Callback");
  std::vector<std::string> Expected = {"Callback FORM_OPEN 5",  "Callback RETRIEVE 5",   "Callback CHANGING 5",
                                       "Callback FORM_CLOSE 5", "Callback FORM_OPEN 6",  "Callback RETRIEVE 6",
                                       "Callback CHANGED 5",    "Callback FORM_CLOSE 6", "Callback FORM_OPEN 5",
                                       "Callback RETRIEVE 5"};
  EXPECT_EQ(Calls, Expected);
  ASSERT_EQ(Renderer.Pages.size(), 3u);
  EXPECT_EQ(Renderer.Pages[1].FormId, 2);
  EXPECT_EQ(Renderer.Pages[2].FormId, 1);  // Esc on a sub-form goes back to the form it came from
}

// ---- Nesting ----

TEST_F(Browser, NestsThreeDeepAndAnswersBrowserCallbackForTheInnermostSession) {
  // Each publisher opens the next form set from inside its own callback, so three SendForm calls
  // are on the stack at once. All three share one renderer and one queue of steps.
  Publisher A(kSetA, u"Data", 16), B(kSetB, u"Data", 16), C(kSetC, u"Data", 16);
  auto Nesting = [](const EFI_GUID &Set) {
    Ifr F;
    F.FormSet(Set, 1).VarStore(1, Set, "Data", 16).Form(1, 2);
    F.Numeric(1, 1, 0, 3, 0, 0, 0, 255, 1).Action(2, 4, kCallback).End().End();
    return F;
  };
  // Each store gets a different first byte, so the text returned by BrowserCallback tells which
  // session answered.
  A.Write(0, 1, 0xA1);
  B.Write(0, 1, 0xB2);
  C.Write(0, 1, 0xC3);
  A.Publish(Nesting(kSetA).Package());
  B.Publish(Nesting(kSetB).Package());
  C.Publish(Nesting(kSetC).Package());
  // Asks twice: first with size 0 to learn the size, then with a buffer of that size. Size counts
  // bytes and includes the terminator, so 2 * (n + 1) bytes leave n characters. A failure gives an
  // empty text, which cannot match the expected values.
  auto Retrieve = [](const EFI_GUID &Set) {
    EFI_FORM_BROWSER2_PROTOCOL *Br = host::forms::FormBrowser();
    UINTN Size = 0;
    EXPECT_EQ(Br->BrowserCallback(Br, &Size, nullptr, TRUE, &Set, u"Data"), EFI_BUFFER_TOO_SMALL);
    std::u16string Text(Size / 2, u'\0');
    EFI_STATUS Status = Br->BrowserCallback(Br, &Size, Text.data(), TRUE, &Set, u"Data");
    Text.resize(Status == EFI_SUCCESS ? Size / 2 - 1 : 0);
    return Text;
  };
  std::vector<UINTN> Depths;
  std::vector<std::u16string> Seen;
  R Renderer;
  A.OnCallback = [&](EFI_BROWSER_ACTION Act, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                     EFI_BROWSER_ACTION_REQUEST *) {
    // The session carries on after this reply to opening, retrieving and CHANGING, so the
    // publisher can act on CHANGED alone. The casts give every return one type, which the lambda's
    // deduced return type requires.
    if (Act != EFI_BROWSER_ACTION_CHANGED) return (EFI_STATUS)EFI_UNSUPPORTED;
    // Steps are queued only just before the session that is to use them. An Esc meant for this
    // form, if queued here in advance, would be taken by a page of the nested session.
    Renderer.Then(R::Choose(2));
    EXPECT_EQ(Send(B, kSetB), EFI_SUCCESS);
    Seen.push_back(Retrieve(kSetA));  // back in the outer session
    Renderer.Then(R::Escape());
    return (EFI_STATUS)EFI_SUCCESS;
  };
  B.OnCallback = [&](EFI_BROWSER_ACTION Act, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                     EFI_BROWSER_ACTION_REQUEST *) {
    if (Act != EFI_BROWSER_ACTION_CHANGED) return (EFI_STATUS)EFI_UNSUPPORTED;
    // Runs while the third form set is on screen, the only moment when the depth is 3 and its
    // store can be reached.
    Renderer.Then(R::Run([&] {
      Depths.push_back(host::forms::SessionDepth());
      Seen.push_back(Retrieve(kSetC));
    }));
    Renderer.Then(R::Escape());
    EXPECT_EQ(Send(C, kSetC), EFI_SUCCESS);
    Seen.push_back(Retrieve(kSetB));
    Renderer.Then(R::Escape());
    return (EFI_STATUS)EFI_SUCCESS;
  };
  Renderer.Then(R::Choose(2));
  EXPECT_EQ(Send(A, kSetA), EFI_SUCCESS);
  EXPECT_EQ(Depths, std::vector<UINTN>{3});
  // The order follows the unwinding: innermost first, then each outer session once the inner
  // SendForm has returned. A value is written with its highest byte first, so the byte at offset 0
  // becomes the last two digits, as in c3.
  EXPECT_EQ(Seen, (std::vector<std::u16string>{u"OFFSET=0000&WIDTH=0010&VALUE=000000000000000000000000000000c3",
                                               u"OFFSET=0000&WIDTH=0010&VALUE=000000000000000000000000000000b2",
                                               u"OFFSET=0000&WIDTH=0010&VALUE=000000000000000000000000000000a1"}));
  EXPECT_EQ(Matching(host::forms::Trace(), "SendForm depth"),
            (std::vector<std::string>{"SendForm depth 1", "SendForm depth 2", "SendForm depth 3"}));
  // Every nested call has taken its session away again, so none is left to answer.
  EXPECT_EQ(host::forms::SessionDepth(), 0u);
  // The inner session's store is not the outer one's: asking for it outside its session finds nothing.
  EFI_FORM_BROWSER2_PROTOCOL *Br = host::forms::FormBrowser();
  UINTN Size = 0;
  EXPECT_EQ(Br->BrowserCallback(Br, &Size, nullptr, TRUE, &kSetA, u"Data"), EFI_NOT_FOUND);
}

// All cases run in one session, one per page, so each starts from what the previous ones left. The
// first two set question 1 to 42 and then 43; the three refused ones must leave 43 untouched.
TEST_F(Browser, BrowserCallbackTakesTextWithAndWithoutAConfigurationHeader) {
  Publisher P(kSetA, u"Data", 16);
  P.Publish(BasicForm(kSetA).Package());
  EFI_FORM_BROWSER2_PROTOCOL *Br = host::forms::FormBrowser();
  // The GUID is in memory byte order and the name is four hex digits per character, 0044 being D.
  // The path is only the start of a device path and the text is still accepted, so GUID and name
  // decide which store is meant.
  std::u16string Header = u"GUID=201e3f6b11112a4c9a01102030405060&NAME=0044006100740061&PATH=01041400";
  // The bounds case writes two bytes at offset 0x0f, which would end at 17 in a 16-byte store. The
  // length case declares two bytes, which need four digits, but gives three.
  struct Case {
    const char *What;
    std::u16string Text;
    EFI_STATUS Expected;
    uint64_t Numeric;  // question 1 afterwards
  } Cases[] = {
      {"without a header", u"OFFSET=0000&WIDTH=0001&VALUE=2a", EFI_SUCCESS, 42},
      {"with a header", Header + u"&OFFSET=0&WIDTH=1&VALUE=2b", EFI_SUCCESS, 43},
      {"with another store's header",
       u"GUID=00000000000000000000000000000000&NAME=0044&PATH=00&OFFSET=0&WIDTH=1&VALUE=01", EFI_NOT_FOUND, 43},
      {"past the end of the store", u"OFFSET=000f&WIDTH=0002&VALUE=0101", EFI_INVALID_PARAMETER, 43},
      {"a value of the wrong length", u"OFFSET=0000&WIDTH=0002&VALUE=010", EFI_INVALID_PARAMETER, 43},
  };
  R Renderer;
  for (const Case &C : Cases) {
    Renderer.Then(R::Run([&] {
      // BrowserCallback takes a mutable buffer, so the table's text is copied and stays intact for
      // the later checks.
      std::u16string Text = C.Text;
      // A null size pointer is refused even when the text is good, and this call comes first so
      // that it cannot benefit from the second one's success.
      EXPECT_EQ(Br->BrowserCallback(Br, nullptr, Text.data(), FALSE, &kSetA, u"Data"), EFI_INVALID_PARAMETER);
      UINTN Size = (Text.size() + 1) * 2;
      EXPECT_EQ(Br->BrowserCallback(Br, &Size, Text.data(), FALSE, &kSetA, u"Data"), C.Expected) << C.What;
    }));
  }
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);
  ASSERT_EQ(Renderer.Pages.size(), std::size(Cases) + 1);
  for (size_t I = 0; I < std::size(Cases); ++I)
    EXPECT_EQ(Renderer.Pages[I + 1].Numbers[1], Cases[I].Numeric) << Cases[I].What;
}

// ---- Submitting and leaving ----

TEST_F(Browser, ResetNeededAfterAResetRequiredQuestionIsSubmitted) {
  struct Case {
    const char *What;
    uint8_t Flags;
    bool Reset;
  } Cases[] = {{"reset-required question", EFI_IFR_FLAG_RESET_REQUIRED, true}, {"plain question", 0, false}};
  for (const Case &C : Cases) {
    // The reset state belongs to the browser and not to the form, so the second case needs a fresh
    // platform to prove that a plain question leaves it unset.
    BootPlatform();
    Publisher P(kSetA, u"Data", 16);
    P.Publish(BasicForm(kSetA, C.Flags).Package());
    R Renderer;
    Renderer.Then(R::SetNumber(1, 5)).Then(R::Press(RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT));
    // Starts at 99, which neither outcome uses, so the check below also proves that SendForm wrote
    // the value when no reset was asked for.
    EFI_BROWSER_ACTION_REQUEST Request = 99;
    EXPECT_EQ(Send(P, kSetA, &Request), EFI_SUCCESS) << C.What;
    EXPECT_EQ(P.Read(0, 1), 5u) << C.What;
    EXPECT_EQ(host::forms::BrowserControl()->QueryResetNeeded(), C.Reset ? TRUE : FALSE) << C.What;
    EXPECT_EQ(Request, C.Reset ? EFI_BROWSER_ACTION_REQUEST_RESET : EFI_BROWSER_ACTION_REQUEST_NONE) << C.What;
  }
}

TEST_F(Browser, DefaultsFromAHotKey) {
  Publisher P(kSetA, u"Data", 16);
  Ifr F;
  F.FormSet(kSetA, 1).VarStore(1, kSetA, "Data", 16).Form(1, 2);
  // Holds one default for each default id: 33 for id 0 and 44 for id 1. The numeric is opened as a
  // scope to contain them, hence its own End.
  F.Numeric(1, 1, 0, 3, 0, 0, 0, 100, 1, true).Default(0, 0, 33).Default(1, 0, 44).End();
  F.Checkbox(2, 1, 1, 4, 0, host::forms::kCheckboxDefault);
  F.OneOf(3, 1, 2, 5, 0, 1).Option(6, 0, 1, 10).Option(7, EFI_IFR_OPTION_DEFAULT, 1, 20).Option(8, 0, 1, 30).End();
  F.End().End();
  // The stored values 1 and 30, with the checkbox left at 0, all differ from the defaults 33, 20
  // and 1, so each question is seen to move.
  P.Write(0, 1, 1);
  P.Write(2, 2, 30);
  P.Publish(F.Package());
  R Renderer;
  // The second argument picks the default id, so the first key gives 33 and the second 44.
  Renderer.Then(R::Press(RENDER_ACTION_DEFAULT, 0)).Then(R::Press(RENDER_ACTION_DEFAULT, 1));
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);
  ASSERT_EQ(Renderer.Pages.size(), 3u);
  EXPECT_EQ(Renderer.Pages[0].Numbers, (std::map<EFI_QUESTION_ID, UINT64>{{1, 1}, {2, 0}, {3, 30}}));
  EXPECT_FALSE(Renderer.Pages[0].Changed);
  EXPECT_EQ(Renderer.Pages[1].Numbers, (std::map<EFI_QUESTION_ID, UINT64>{{1, 33}, {2, 1}, {3, 20}}));
  EXPECT_TRUE(Renderer.Pages[1].Changed);
  EXPECT_EQ(Renderer.Pages[2].Numbers[1], 44u);  // the manufacturing default of the second store
  EXPECT_TRUE(P.Routed.empty());                 // defaults are edits until submitted
}

TEST_F(Browser, EscapeWithChangesAsksToSave) {
  // Questions counts the save prompts, Stored is the byte left in the publisher's store, and Pages
  // counts form pages without the prompts. Cancelling returns to the form, so that case draws a
  // third page before Esc is pressed again.
  struct Case {
    const char *What;
    bool Change;
    std::vector<UINTN> Answers;
    UINTN Questions;
    uint64_t Stored;
    size_t Pages;
  } Cases[] = {
      {"save", true, {RENDER_ACTION_SUBMIT}, 1, 9, 2},
      {"discard", true, {RENDER_ACTION_DISCARD}, 1, 0, 2},
      {"cancel, then discard", true, {RENDER_ACTION_CANCEL, RENDER_ACTION_DISCARD}, 2, 0, 3},
      {"nothing changed", false, {}, 0, 0, 1},
  };
  for (const Case &C : Cases) {
    BootPlatform();
    Publisher P(kSetA, u"Data", 16);
    P.Publish(BasicForm(kSetA).Package());
    R Renderer;
    if (C.Change) Renderer.Then(R::SetNumber(1, 9));
    // Each Esc raises one prompt, so every answer is paired with its own Esc. Answers are kept
    // apart from the page steps.
    for (UINTN Answer : C.Answers) {
      Renderer.Then(R::Escape());
      Renderer.AnswerSave(Answer);
    }
    if (!C.Change) Renderer.Then(R::Escape());
    EXPECT_EQ(Send(P, kSetA), EFI_SUCCESS) << C.What;
    EXPECT_EQ(Renderer.SaveQuestions, C.Questions) << C.What;
    EXPECT_EQ(P.Read(0, 1), C.Stored) << C.What;
    EXPECT_EQ(Renderer.Pages.size(), C.Pages) << C.What;
    // Only the saving case leaves a nonzero byte, so Stored also tells whether anything should
    // have been routed. Discarding must not call RouteConfig at all.
    EXPECT_EQ(P.Routed.size(), C.Stored != 0 ? 1u : 0u) << C.What;
  }
}

TEST_F(Browser, FailingRouteConfigKeepsTheEditsAndShowsTheFailure) {
  Publisher P(kSetA, u"Data", 16);
  P.Publish(BasicForm(kSetA).Package());
  // The publisher refuses the first submit. The page numbers below are then: 0 the form, 1 the
  // edit, 2 the failure message, 3 the form again with the edit still pending.
  P.RouteResult = EFI_DEVICE_ERROR;
  R Renderer;
  Renderer.Then(R::SetNumber(1, 9))
      .Then(R::Press(RENDER_ACTION_SUBMIT))
      .Then(R::Acknowledge(RENDER_ACTION_SECOND_ANSWER))  // "G": back to the form
      .Then([&](RENDER_FORM *F, RENDER_USER_INPUT *In) {
        // Changed inside the step, because the earlier submit has to fail and this one has to
        // succeed within the same session.
        P.RouteResult = EFI_SUCCESS;
        R::Press(RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT)(F, In);
      });
  EXPECT_EQ(Send(P, kSetA), EFI_SUCCESS);
  ASSERT_EQ(Renderer.Pages.size(), 4u);
  EXPECT_EQ(Renderer.Pages[2].Status, BROWSER_STATUS_SUBMIT_FAIL);
  EXPECT_EQ(Renderer.Pages[3].Status, 0u);
  EXPECT_EQ(Renderer.Pages[3].Numbers[1], 9u);
  EXPECT_TRUE(Renderer.Pages[3].Changed);
  // The failed attempt counts too, so the successful text is entry 1. Its path is a 20-byte node,
  // 4 bytes of header and the set's GUID, followed by the four-byte end node 7fff0400.
  ASSERT_EQ(P.Routed.size(), 2u);
  EXPECT_EQ(P.Read(0, 1), 9u);
  // What was routed: the whole store under its header, the edit in the lowest byte.
  EXPECT_EQ(P.Routed[1],
            u"GUID=201e3f6b11112a4c9a01102030405060&NAME=0044006100740061&PATH=0104140020"
            u"1e3f6b11112a4c9a011020304050607fff0400&OFFSET=0000&WIDTH=0010&VALUE=00000000000000000000000000000009");
}

TEST_F(Browser, DiscardAnswerToAFailedSaveDropsTheEdits) {
  Publisher P(kSetA, u"Data", 16);
  P.Publish(BasicForm(kSetA).Package());
  P.RouteResult = EFI_DEVICE_ERROR;
  R Renderer;
  // The exit starts with Esc and is held up by the failed save. No second Esc is queued, so
  // leaving with success shows that the browser remembered the exit while it showed the failure.
  Renderer.Then(R::SetNumber(1, 9)).Then(R::Escape()).AnswerSave(RENDER_ACTION_SUBMIT);
  Renderer.Then(R::Acknowledge(RENDER_ACTION_DISCARD));
  EXPECT_EQ(Send(P, kSetA), EFI_SUCCESS);  // "D" discards and the pending exit goes on
  ASSERT_EQ(Renderer.Pages.size(), 3u);
  EXPECT_EQ(Renderer.Pages[2].Status, BROWSER_STATUS_SUBMIT_FAIL);
  EXPECT_EQ(P.Read(0, 1), 0u);
}

TEST_F(Browser, ObeysEveryActionRequest) {
  // Question 1 is edited to 8 before the request is made, so every row starts with a pending
  // change. Routed tells whether the 8 reaches the store or is left out. Out is what SendForm
  // reports to its caller, and only the reset request is passed on.
  struct Case {
    const char *What;
    EFI_BROWSER_ACTION_REQUEST Request;
    EFI_STATUS Status;  // of SendForm: EFI_ABORTED when the browser stayed on the form
    bool Routed;
    EFI_BROWSER_ACTION_REQUEST Out;
  } Cases[] = {
      {"reset", EFI_BROWSER_ACTION_REQUEST_RESET, EFI_SUCCESS, false, EFI_BROWSER_ACTION_REQUEST_RESET},
      {"submit", EFI_BROWSER_ACTION_REQUEST_SUBMIT, EFI_ABORTED, true, EFI_BROWSER_ACTION_REQUEST_NONE},
      {"exit", EFI_BROWSER_ACTION_REQUEST_EXIT, EFI_SUCCESS, false, EFI_BROWSER_ACTION_REQUEST_NONE},
      {"form submit and exit", EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, EFI_SUCCESS, true,
       EFI_BROWSER_ACTION_REQUEST_NONE},
      {"form discard and exit", EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT, EFI_SUCCESS, false,
       EFI_BROWSER_ACTION_REQUEST_NONE},
      {"form apply", EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, EFI_ABORTED, true, EFI_BROWSER_ACTION_REQUEST_NONE},
      {"form discard", EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD, EFI_ABORTED, false, EFI_BROWSER_ACTION_REQUEST_NONE},
  };
  for (const Case &C : Cases) {
    BootPlatform();
    Publisher P(kSetA, u"Data", 16);
    Ifr F;
    F.FormSet(kSetA, 1).VarStore(1, kSetA, "Data", 16).Form(1, 2);
    F.Numeric(1, 1, 0, 3, 0, 0, 0, 100, 1).Action(4, 4, kCallback).End().End();
    P.Publish(F.Package());
    P.OnCallback = [&](EFI_BROWSER_ACTION A, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                       EFI_BROWSER_ACTION_REQUEST *Request) {
      // Answers on CHANGED alone, so opening the form or hearing CHANGING cannot set off the
      // request early.
      if (A == EFI_BROWSER_ACTION_CHANGED) *Request = C.Request;
      return EFI_SUCCESS;
    };
    R Renderer;
    Renderer.Then(R::SetNumber(1, 8)).Then(R::Choose(4));
    // The 99 must be replaced in every row, including those where SendForm ends with EFI_ABORTED.
    EFI_BROWSER_ACTION_REQUEST Out = 99;
    EXPECT_EQ(Send(P, kSetA, &Out), C.Status) << C.What;
    EXPECT_EQ(P.Read(0, 1), C.Routed ? 8u : 0u) << C.What;
    EXPECT_EQ(Out, C.Out) << C.What;
    // An untouched store does not prove that the edit was dropped, since it could still be
    // pending. The third page showing 0 again does.
    if (C.Request == EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD) {
      ASSERT_EQ(Renderer.Pages.size(), 3u);
      EXPECT_EQ(Renderer.Pages[2].Numbers[1], 0u) << C.What;
    }
  }
}

// ---- Conditions and checks ----

TEST_F(Browser, EvaluatesSuppressGrayOutAndDisableConditions) {
  Publisher P(kSetA, u"Data", 16);
  Ifr F;
  F.FormSet(kSetA, 1).VarStore(1, kSetA, "Data", 16).Form(1, 2);
  // Question 1 drives every condition: 1 hides question 2, 2 grays question 3, 3 disables question
  // 4 and 4 hides the second option of question 5. With 0 none applies.
  F.Numeric(1, 1, 0, 3, 0, 0, 0, 100, 1);
  F.SuppressIf().EqIdVal(1, 1).Checkbox(2, 1, 1, 4, 0, 0).End();
  F.GrayOutIf().EqIdVal(1, 2).Checkbox(3, 1, 2, 4, 0, 0).End();
  F.DisableIf().EqIdVal(1, 3).Checkbox(4, 1, 3, 4, 0, 0).End();
  // The inner condition wraps a single option, so the first End closes the condition and the
  // second closes the one-of.
  F.OneOf(5, 1, 4, 5, 0, 0).Option(6, 0, 0, 1).SuppressIf().EqIdVal(1, 4).Option(7, 0, 0, 2).End().End();
  F.End().End();
  P.Publish(F.Package());
  // A grayed question is still listed under Shown, while a disabled one is gone like a suppressed
  // one. Each row also checks the way back: question 4 is missing at 3 and present again at 4, so
  // conditions are evaluated anew after each change.
  struct Case {
    uint64_t Value;
    std::vector<EFI_QUESTION_ID> Shown;
    std::vector<EFI_QUESTION_ID> Grayed;
    std::vector<UINT64> Options;
  } Cases[] = {
      {0, {1, 2, 3, 4, 5}, {}, {1, 2}}, {1, {1, 3, 4, 5}, {}, {1, 2}}, {2, {1, 2, 3, 4, 5}, {3}, {1, 2}},
      {3, {1, 2, 3, 5}, {}, {1, 2}},    {4, {1, 2, 3, 4, 5}, {}, {1}},
  };
  R Renderer;
  for (const Case &C : Cases) Renderer.Then(R::SetNumber(1, C.Value));
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);
  ASSERT_EQ(Renderer.Pages.size(), std::size(Cases) + 1);
  for (size_t I = 0; I < std::size(Cases); ++I) {
    const host::forms::RenderedPage &Page = Renderer.Pages[I + 1];
    EXPECT_EQ(Page.Questions, Cases[I].Shown) << "question 1 = " << Cases[I].Value;
    EXPECT_EQ(Page.Grayed, Cases[I].Grayed) << "question 1 = " << Cases[I].Value;
    // The page is const, which rules out the map's operator[]; at() also fails loudly if question
    // 5 is missing.
    EXPECT_EQ(Page.Options.at(5), Cases[I].Options) << "question 1 = " << Cases[I].Value;
  }
}

TEST_F(Browser, InconsistentNoSubmitAndWarningChecks) {
  Publisher P(kSetA, u"Data", 16);
  Ifr F;
  F.FormSet(kSetA, 1).VarStore(1, kSetA, "Data", 16).Form(1, 2);
  // The checks sit inside the numeric's scope, so it is opened here and three Ends are needed
  // further down: for the question, the form and the form set.
  F.Numeric(1, 1, 0, 3, 0, 0, 0, 100, 1, true);
  F.InconsistentIf(10).EqIdVal(1, 13).End();
  // The value 66 is within range and matches neither of the other checks, so it is accepted as an
  // edit and stopped only at submit.
  F.NoSubmitIf(11).EqIdVal(1, 66).End();
  F.WarningIf(12, 3).EqIdVal(1, 50).End();
  F.End().End().End();
  P.Publish(F.Package());
  std::vector<std::pair<UINT32, UINT8>> Messages;  // browser status and the opcode of the failed check
  // Records only pages that carry a message. The highlighted statement may be null, in which case
  // 0 stands for its opcode.
  auto Look = [&](RENDER_FORM *Form) {
    if (Form->BrowserStatus != 0)
      Messages.push_back({Form->BrowserStatus, Form->HighlightedStatement ? Form->HighlightedStatement->OpCode[0] : 0});
  };
  R Renderer;
  // A message takes a page of its own, so each step that provokes one is followed by a step that
  // looks at it and gives no input. Page 1 is the refusal of 13 and page 2 the form with the old
  // value 0.
  Renderer.Then(R::SetNumber(1, 13));                                        // refused
  Renderer.Then([&](RENDER_FORM *Fm, RENDER_USER_INPUT *In) { Look(Fm); });  // the message
  Renderer.Then(R::SetNumber(1, 50));                                        // taken, with a warning
  Renderer.Then([&](RENDER_FORM *Fm, RENDER_USER_INPUT *In) { Look(Fm); });
  Renderer.Then(R::SetNumber(1, 66)).Then(R::Press(RENDER_ACTION_SUBMIT));  // not submitted
  Renderer.Then([&](RENDER_FORM *Fm, RENDER_USER_INPUT *In) { Look(Fm); });
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);
  // The opcode shows that the highlight points at the check that failed and not at the question it
  // belongs to.
  EXPECT_EQ(Messages, (std::vector<std::pair<UINT32, UINT8>>{{BROWSER_STATUS_INCONSISTENT_IF, 0x11},
                                                             {BROWSER_STATUS_WARNING_IF, 0x63},
                                                             {BROWSER_STATUS_NO_SUBMIT_IF, 0x10}}));
  ASSERT_GE(Renderer.Pages.size(), 3u);
  EXPECT_EQ(Renderer.Pages[2].Numbers[1], 0u);  // the inconsistent value was put back
  EXPECT_TRUE(P.Routed.empty());
}

// ---- The control protocol ----

TEST_F(Browser, HotKeysReachEveryPageAndOtherSlotsAreCountedStubs) {
  FORM_BROWSER_CONTROL_PROTOCOL *Control = host::forms::BrowserControl();
  EFI_INPUT_KEY F10{SCAN_F10, 0}, F9{SCAN_F9, 0};
  CHAR16 Help[] = u"F10=Save";
  // The refused registration must leave nothing behind: the key list checked below holds just the
  // two later keys.
  EXPECT_EQ(Control->AddHotKey(nullptr, RENDER_ACTION_SUBMIT, 0, Help), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Control->AddHotKey(&F10, RENDER_ACTION_SUBMIT, 0, Help), EFI_SUCCESS);
  Help[0] = u'X';  // the browser keeps its own copy
  EXPECT_EQ(Control->AddHotKey(&F9, RENDER_ACTION_DEFAULT, 0, Help), EFI_SUCCESS);
  Publisher P(kSetA, u"Data", 16);
  P.Publish(BasicForm(kSetA).Package());
  std::u16string FirstHelp;
  R Renderer;
  Renderer.Then([&](RENDER_FORM *F, RENDER_USER_INPUT *) {
    // The list is circular, so an empty one points back to its own head. Without this test the
    // head would be read as if it were a hot key.
    if (F->HotKeyList.Next != &F->HotKeyList) FirstHelp = HotKeyFromLink(F->HotKeyList.Next)->HelpString;
  });
  EXPECT_EQ(Send(P, kSetA), EFI_ABORTED);
  ASSERT_EQ(Renderer.Pages.size(), 2u);
  // Keys come in the order they were registered. The second page is checked because a list built
  // for the first page alone would already have passed there.
  EXPECT_EQ(Renderer.Pages[1].HotKeys, (std::vector<UINT16>{SCAN_F10, SCAN_F9}));
  EXPECT_EQ(FirstHelp, u"F10=Save");
  // The counts are kept per slot: one call, two calls, and none for a slot nobody used.
  Control->Member1();
  Control->Member7();
  Control->Member7();
  EXPECT_EQ(host::forms::ControlStubCalls(1), 1u);
  EXPECT_EQ(host::forms::ControlStubCalls(7), 2u);
  EXPECT_EQ(host::forms::ControlStubCalls(4), 0u);
  EXPECT_FALSE(Control->QueryResetNeeded());
}

// ---- With the display engine on the screen grid ----

TEST_F(Browser, OnTheScreenEscapeWithChangesAsksToSave) {
  // Here the real display image draws and reads the keyboard in place of the scripted renderer.
  // Space ticks the checkbox, which makes the pending change, and Esc tries to leave. With no key
  // left for the prompt, the run ends as InputExhausted.
  struct Case {
    const char *What;
    std::string Keys;
    host::RunEnd End;
    uint64_t Stored;
  } Cases[] = {
      {"the prompt is shown", " {esc}", host::RunEnd::InputExhausted, 0},
      // The prompt drops one key typed ahead of it.
      {"Y saves and leaves", " {esc}xy", host::RunEnd::Normal, 1},
      {"N discards and leaves", " {esc}xn", host::RunEnd::Normal, 0},
  };
  for (const Case &C : Cases) {
    BootPlatform();
    EFI_HANDLE Image = nullptr;
    // These are assertions because without a started display engine the keys below would have
    // nothing to act on.
    ASSERT_EQ(host::LoadImageFile(host::ImagePath("FormDisplay"), &Image), EFI_SUCCESS);
    ASSERT_EQ(host::SystemTable()->BootServices->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    Publisher P(kSetA, u"Data", 16);
    Ifr F;
    F.FormSet(kSetA, 1).VarStore(1, kSetA, "Data", 16).Form(1, 2).Checkbox(2, 1, 1, 3, 0, 0).End().End();
    // String ids count from 1 in list order, matching the numbers above: 1 for the form set, 2 for
    // the form's title, 3 for the checkbox prompt.
    P.Publish(F.Package(), {u"Check form", u"Check page", u"Network boot"});
    host::ConsoleKeys()->PushText(C.Keys);
    // The guard turns running out of keys into an outcome the test can compare, so the first case
    // can stop at the open prompt.
    host::RunOutcome Run = host::RunGuarded([&] { Send(P, kSetA); });
    EXPECT_EQ(Run.How, C.End) << C.What << ": " << Run.Message;
    EXPECT_EQ(P.Read(1, 1), C.Stored) << C.What;
    // Only this case still has the prompt on the grid. The ticked box is looked for as well, so
    // the edit was visible while the question was asked.
    if (C.End == host::RunEnd::InputExhausted) {
      std::string Screen = host::ConsoleGrid()->Dump();
      for (const char *Text : {"Check page", "Network boot", "[X]", "Configuration changed",
                               "Changes have not saved. Save Changes and exit?"})
        EXPECT_NE(Screen.find(Text), std::string::npos) << C.What << ": " << Text << "\n" << Screen;
    }
  }
}

}  // namespace
