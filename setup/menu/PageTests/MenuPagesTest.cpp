// The front page, boot manager and device manager as a user meets them: MenuApp started on the host
// firmware, the pages answered by a scripted renderer (questions and values) or drawn by FormDisplay on
// the screen grid (what a person reads), and the variables they write read back.
#include "MenuPageHelpers.h"
#include "NetworkFormsForms.h"
#include "uefi/Protocol/GraphicsOutput.h"

// The second fixture form set shares the first one's strings (and so its header's names).
extern const UINT8 NetworkTargetForms[];

namespace {

using namespace menu_pages;

// One scripted answer, Continue, ends the application normally, so exactly one page is recorded.
// Its six questions are the language, three references to other form sets, Continue and Reset.
TEST_F(MenuPages, FrontPageOffersLanguagesReferencesContinueAndReset) {
  Boot();
  R Renderer;
  Renderer.Then(R::Choose(kContinue));
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message;
  EXPECT_EQ(Result.ExitStatus, EFI_SUCCESS);
  // Asserted, not just expected, because the lines below index into Pages and would read past its
  // end if no page had been shown.
  ASSERT_EQ(Renderer.Pages.size(), 1u);
  const host::forms::RenderedPage &Page = Renderer.Pages[0];
  EXPECT_EQ(Page.FormId, 0x1000);
  ASSERT_EQ(Page.Questions.size(), 6u);
  EXPECT_EQ(Page.Questions[0], kLanguage);
  // The device manager, the boot manager and the boot maintenance manager, in database order.
  EXPECT_GE(Page.Questions[1], 0x2000);
  // Only a lower bound and a rising order are checked for the three references, so the test does
  // not depend on their exact ids.
  EXPECT_GT(Page.Questions[2], Page.Questions[1]);
  EXPECT_GT(Page.Questions[3], Page.Questions[2]);
  EXPECT_EQ(Page.Questions[4], kContinue);
  EXPECT_EQ(Page.Questions[5], kReset);
  // Without PlatformLangCodes: the built-in list of four codes.
  EXPECT_EQ(Page.Options.at(kLanguage), (std::vector<UINT64>{0, 1, 2, 3}));
}

// The language question holds an index into the list of codes. With the built-in list, "fr-FR"
// shows as 3, choosing 2 writes "en-US" and choosing 1 writes "fr". With "en-US;fr-FR" the same 1
// writes "fr-FR". A current language missing from the list, such as "de", shows as index 0.
TEST_F(MenuPages, ChosenLanguageIsWrittenToPlatformLang) {
  struct Case {
    const char *What;
    std::string Codes;  // PlatformLangCodes; empty: absent
    std::string Current;
    UINT64 Shown;  // the question's value on the page
    UINT64 Chosen;
    std::string Written;
  } Cases[] = {
      {"built-in list", "", "en", 0, 1, "fr"},
      {"built-in list, current fr-FR", "", "fr-FR", 3, 2, "en-US"},
      {"the platform's list", "en-US;fr-FR", "en-US", 0, 1, "fr-FR"},
      {"current not listed", "en-US;fr-FR", "de", 0, 1, "fr-FR"},
  };
  for (const Case &C : Cases) {
    Boot();
    // An empty Codes leaves the variable unset, which is what brings in the built-in list; writing
    // an empty value instead would be a different case.
    if (!C.Codes.empty()) SetGlobal(u"PlatformLangCodes", Ascii(C.Codes));
    SetGlobal(u"PlatformLang", Ascii(C.Current));
    R Renderer;
    Renderer.Then(R::SetNumber(kLanguage, C.Chosen)).Then(R::Choose(kContinue));
    host::BootResult Result = Start();
    EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << C.What << Result.Outcome.Message;
    ASSERT_GE(Renderer.Pages.size(), 1u) << C.What;
    // The first page is recorded as it was shown, before the scripted answer changes it, so this
    // value comes from PlatformLang and not from the choice.
    EXPECT_EQ(Renderer.Pages[0].Numbers.at(kLanguage), C.Shown) << C.What;
    EXPECT_EQ(Global(u"PlatformLang"), Ascii(C.Written)) << C.What;
    host::Shutdown();
  }
}

// No step follows the reset: the run must end as a reset straight from the first answer, with
// neither a confirmation nor a Continue.
TEST_F(MenuPages, ResetResetsAtOnce) {
  Boot();
  R Renderer;
  Renderer.Then(R::Choose(kReset));
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Reset) << Result.Outcome.Message;
}

// Options of one legacy type are pulled up behind the first of that type, and the rest keep their
// relative order. With types 2, 3, 2, 3 for options 1 to 4, option 3 moves up behind 1 and option
// 4 already follows 2, giving 1, 3, 2, 4. Type 9 is no known type, so its two options are not
// brought together.
TEST_F(MenuPages, BootManagerGroupsLegacyOptionsOfOneDeviceType) {
  struct Case {
    const char *What;
    std::vector<std::pair<UINT16, Bytes>> Options;
    // BootOrder as written before the start, and the beginning it must have once the boot manager
    // page has been opened.
    Bytes Before, After;
  } Cases[] = {
      {"legacy HDD, UEFI, legacy HDD",
       {{1, LegacyPath(2)}, {2, FilePath(u"\\app.efi")}, {3, LegacyPath(2)}},
       Order({1, 2, 3}),
       Order({1, 3, 2})},
      {"two groups interleaved",
       {{1, LegacyPath(2)}, {2, LegacyPath(3)}, {3, LegacyPath(2)}, {4, LegacyPath(3)}},
       Order({1, 2, 3, 4}),
       Order({1, 3, 2, 4})},
      {"already grouped",
       {{1, LegacyPath(2)}, {2, LegacyPath(2)}, {3, FilePath(u"\\app.efi")}},
       Order({1, 2, 3}),
       Order({1, 2, 3})},
      {"unknown types stay where they are",
       {{1, LegacyPath(9)}, {2, FilePath(u"\\app.efi")}, {3, LegacyPath(9)}},
       Order({1, 2, 3}),
       Order({1, 2, 3})},
  };
  for (const Case &C : Cases) {
    Boot();
    // The title's digit is made by adding Number to the character 0, so the numbers in the table
    // have to stay below 10.
    for (const auto &[Number, Path] : C.Options)
      SetGlobal(OptionName(Number), LoadOption(1, u"Option " + std::u16string(1, u'0' + Number), Path));
    SetGlobal(u"BootOrder", C.Before);
    R Renderer;
    // Opening the boot manager is the only scripted step. Its page is recorded second, after the
    // front page, and the run must still come to a normal end.
    Renderer.Then(ChooseReference(kBootManagerPathId));
    host::BootResult Result = Start();
    EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << C.What << Result.Outcome.Message;
    Bytes After = Global(u"BootOrder");
    // BootOrder holds two bytes for an option, so three options compare six bytes. Taking the
    // smaller size keeps resize from padding a short variable with zeros, and a missing entry then
    // shows as a difference.
    After.resize(std::min(After.size(), C.After.size()));  // automatic options may follow
    EXPECT_EQ(After, C.After) << C.What;
    ASSERT_GE(Renderer.Pages.size(), 2u) << C.What;
    std::vector<EFI_QUESTION_ID> Listed;
    // Question ids count positions in the regrouped order and are not the option numbers: for the
    // order 1, 3, 2 the page still lists 1, 2, 3. Ids above the case's own options are skipped,
    // since automatic options may be on the page too.
    for (EFI_QUESTION_ID Q : Renderer.Pages[1].Questions)
      if (Q >= 1 && Q <= C.Options.size()) Listed.push_back(Q);
    std::vector<EFI_QUESTION_ID> Expected;
    for (UINTN I = 1; I <= C.Options.size(); ++I) Expected.push_back(static_cast<EFI_QUESTION_ID>(I));
    EXPECT_EQ(Listed, Expected) << C.What;
    host::Shutdown();
  }
}

// Legacy options under the title of their device type, by the low four bits of the BBS type.
TEST_F(MenuPages, LegacyOptionsAppearUnderTheirDeviceTypeOnTheScreen) {
  Boot({"FormDisplay"});
  SetGlobal(OptionName(1), LoadOption(1, u"Old Disk", LegacyPath(2)));
  SetGlobal(OptionName(2), LoadOption(1, u"Old Disc", LegacyPath(3)));
  // The low four bits of 0x80 are 0, which puts this option under "Legacy BEV". The 9 of the next
  // option has no title of its own and ends under "Legacy Unknown Device".
  SetGlobal(OptionName(3), LoadOption(1, u"Option ROM", LegacyPath(0x80)));
  SetGlobal(OptionName(4), LoadOption(1, u"Odd Device", LegacyPath(9)));
  SetGlobal(u"BootOrder", Order({1, 2, 3, 4}));
  // The cursor starts on the language question; two steps down pass the device manager and reach
  // the boot manager, which Enter opens.
  host::ConsoleKeys()->PushText("{down}{down}{enter}");
  host::BootResult Result = Start();
  // With the queued keys used up, the page asks for another and the run stops there, which leaves
  // the boot manager on the grid to be read.
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << Result.Outcome.Message;
  std::string Screen = host::ConsoleGrid()->Dump();
  std::vector<size_t> At;
  for (const char *Line : {"Legacy Hard Drive", "Old Disk", "Legacy CD ROM", "Old Disc", "Legacy BEV", "Option ROM",
                           "Legacy Unknown Device", "Odd Device"}) {
    // The position of the first match in the dump stands for reading order, top to bottom. A text
    // that is not found yields npos, the largest value, so a missing last line would still pass
    // the sorting check; it is tested separately for that reason.
    At.push_back(Screen.find(Line));
    EXPECT_NE(At.back(), std::string::npos) << Line << "\n" << Screen;
  }
  EXPECT_TRUE(std::is_sorted(At.begin(), At.end())) << Screen;
}

// Attribute bit 1 marks an option active and bit 8 hides it. Options 2 (1 | 8) and 3 (0) are left
// off the page but still use up ids 2 and 3, so the fourth keeps id 4 instead of moving up to 2.
TEST_F(MenuPages, HiddenAndInactiveOptionsKeepTheirIndex) {
  Boot();
  SetGlobal(OptionName(1), LoadOption(1, u"Shown", FilePath(u"\\app.efi")));
  SetGlobal(OptionName(2), LoadOption(1 | 8, u"Hidden", FilePath(u"\\app.efi")));
  SetGlobal(OptionName(3), LoadOption(0, u"Inactive", FilePath(u"\\app.efi")));
  SetGlobal(OptionName(4), LoadOption(1, u"Also shown", FilePath(u"\\app.efi")));
  SetGlobal(u"BootOrder", Order({1, 2, 3, 4}));
  R Renderer;
  Renderer.Then(ChooseReference(kBootManagerPathId));
  Start();
  ASSERT_GE(Renderer.Pages.size(), 2u);
  std::vector<EFI_QUESTION_ID> Listed;
  for (EFI_QUESTION_ID Q : Renderer.Pages[1].Questions)
    if (Q >= 1 && Q <= 4) Listed.push_back(Q);
  EXPECT_EQ(Listed, (std::vector<EFI_QUESTION_ID>{1, 4}));
}

// The page is built with option 1 first; BootOrder is turned round before the user chooses: the option the
// user saw is booted. The page is built again after the boot, so that its first entry is then option 2.
TEST_F(MenuPages, BootsTheOptionShownEvenAfterBootOrderChanged) {
  Boot();
  SetGlobal(OptionName(1), LoadOption(1, u"First", FilePath(u"\\app.efi")));
  SetGlobal(OptionName(2), LoadOption(1, u"Second", FilePath(u"\\app.efi")));
  SetGlobal(u"BootOrder", Order({1, 2}));
  std::string FirstBoot;
  R Renderer;
  // Five pages are answered in turn: the front page, the boot manager built as 1, 2, the boot
  // manager rebuilt after the first boot as 2, 1, the same page once more after the second boot,
  // and the front page again.
  Renderer.Then(ChooseReference(kBootManagerPathId))
      .Then([](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
        // The order changes inside the step, when the page is already built and before the choice
        // is handed back. Question 1 must therefore still mean option 1.
        SetGlobal(u"BootOrder", Order({2, 1}));
        R::Choose(1)(Form, Input);
      })
      .Then([&FirstBoot](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
        // Read between the two boots, because the second one leaves its own record; the check
        // after the run sees only that later one.
        FirstBoot = ProbeRecord();
        R::Choose(1)(Form, Input);
      })
      .Then(R::Escape())
      .Then(R::Choose(kContinue));
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message;
  EXPECT_EQ(FirstBoot, "current=0001");
  EXPECT_EQ(ProbeRecord(), "current=0002");
}

// The option's file does not exist, so the probe is never started. The failure has to lead back to
// the boot manager page and must not end the application.
TEST_F(MenuPages, FailedBootWaitsForAKeyAndReturnsToThePage) {
  Boot();
  SetGlobal(OptionName(1), LoadOption(1, u"Missing", FilePath(u"\\none.efi")));
  SetGlobal(u"BootOrder", Order({1}));
  // Queued before the start to answer the wait for a key after the failed boot; without it that
  // wait would run out of input and the run would not end normally.
  host::ConsoleKeys()->PushText("x");
  R Renderer;
  Renderer.Then(ChooseReference(kBootManagerPathId)).Then(R::Choose(1)).Then(R::Escape()).Then(R::Choose(kContinue));
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message;
  EXPECT_EQ(ProbeRecord(), "<not started>");
  EXPECT_NE(host::ConsoleGrid()->Dump().find("Press any key to continue..."), std::string::npos);
  // The front page, the boot manager, the boot manager again after the failure, and the front page
  // after Escape.
  EXPECT_EQ(Renderer.Pages.size(), 4u);
}

// What a person sees: the front page drawn by FormDisplay, then the boot manager with its options.
TEST_F(MenuPages, FrontPageAndBootManagerOnTheScreen) {
  Boot({"FormDisplay"});
  SetGlobal(OptionName(1), LoadOption(1, u"Probe on the volume", FilePath(u"\\app.efi")));
  SetGlobal(u"BootOrder", Order({1}));
  // No keys are queued, so the run stops at the first wait for input, with the front page still on
  // the screen.
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << Result.Outcome.Message;
  std::string Screen = host::ConsoleGrid()->Dump();
  if (std::getenv("EFI_SHOW_SCREEN") != nullptr) std::fprintf(stderr, "%s\n", Screen.c_str());
  for (const char *Line : {"Select Language", "Device Manager", "Boot Manager", "Continue", "Reset"})
    EXPECT_NE(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
  // A run that ended for lack of input cannot go on to the next page. The second screen needs a
  // machine started afresh, with its variables and keys set again.
  host::Shutdown();

  Boot({"FormDisplay"});
  SetGlobal(OptionName(1), LoadOption(1, u"Probe on the volume", FilePath(u"\\app.efi")));
  SetGlobal(u"BootOrder", Order({1}));
  host::ConsoleKeys()->PushText("{down}{down}{enter}");
  Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << Result.Outcome.Message;
  Screen = host::ConsoleGrid()->Dump();
  if (std::getenv("EFI_SHOW_SCREEN") != nullptr) std::fprintf(stderr, "%s\n", Screen.c_str());
  for (const char *Line : {"Boot Manager Menu", "Probe on the volume", "Device Path :", "\\app.efi",
                           "<Esc> key to exit the Boot Manager Menu."})
    EXPECT_NE(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
}

// A device of its own for the fixture's form sets, and their package list published for it.
EFI_HII_HANDLE PublishNetworkForms(const Bytes &DevicePath, UINT8 ListTag) {
  static std::vector<Bytes> Paths;  // installed interfaces stay valid until the machine shuts down
  // When Paths grows, the inner vectors are moved and their heap buffers stay where they are, so
  // the data() pointers installed by earlier calls remain valid.
  Paths.push_back(DevicePath);
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  // A null handle makes InstallProtocolInterface create a new one, so the form sets of this call
  // get a device apart from those of other calls.
  EFI_HANDLE Device = nullptr;
  EXPECT_EQ(Bs->InstallProtocolInterface(&Device, const_cast<EFI_GUID *>(&gEfiDevicePathProtocolGuid),
                                         EFI_NATIVE_INTERFACE, Paths.back().data()),
            EFI_SUCCESS);
  // The arrays begin with a four-byte total that counts itself. For a total of 104 the package is
  // bytes 4 to 103, 100 bytes in all.
  auto Package = [](const UINT8 *Array) {
    UINT32 Total;
    std::memcpy(&Total, Array, 4);
    return Bytes(Array + 4, Array + Total);
  };
  Bytes Body = Package(NetworkFormsForms);
  Bytes Second = Package(NetworkTargetForms);
  Bytes Strings = Package(NetworkFormsStrings);
  Body.insert(Body.end(), Second.begin(), Second.end());
  Body.insert(Body.end(), Strings.begin(), Strings.end());
  // The end package is a bare header: a 24-bit length of 4 and the type 0xDF. It has to come last,
  // since it closes the list.
  Bytes EndPackage = {4, 0, 0, 0xDF};
  Body.insert(Body.end(), EndPackage.begin(), EndPackage.end());
  // ListTag becomes the last byte of the GUID, so callers must pass a different tag for each list
  // they publish.
  EFI_GUID ListGuid = {0x7A5E0C11, 0x0D2B, 0x4F6E, {0x91, 0x3A, 0x2B, 0x4C, 0x5D, 0x6E, 0x7F, ListTag}};
  Bytes List(sizeof(EFI_GUID) + 4);
  std::memcpy(List.data(), &ListGuid, sizeof ListGuid);
  // The length covers the 20-byte list header as well as the packages: a body of 100 bytes gives
  // 120. It is computed before the body is appended to List, otherwise the body would count twice.
  UINT32 Length = static_cast<UINT32>(List.size() + Body.size());
  std::memcpy(List.data() + sizeof ListGuid, &Length, 4);
  List.insert(List.end(), Body.begin(), Body.end());
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  EFI_HII_HANDLE Handle = nullptr;
  // Passing Device as the driver handle ties the list to the device path installed above, and from
  // that path the device manager can tell the network devices apart.
  EXPECT_EQ(Db->NewPackageList(Db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Device, &Handle),
            EFI_SUCCESS);
  return Handle;
}

// Joins the nodes as given and adds no terminator, so callers put End() last.
Bytes Joined(std::initializer_list<Bytes> Nodes) {
  Bytes P;
  for (const Bytes &N : Nodes) P.insert(P.end(), N.begin(), N.end());
  return P;
}
Bytes MacNode(const Bytes &Address, UINT8 IfType) {
  // The address field is 32 bytes wide whatever the address needs: six bytes of MAC are followed
  // by 26 zeros, then the interface type at index 32. An address longer than 32 bytes does not
  // fit.
  Bytes Body(33, 0);
  std::copy(Address.begin(), Address.end(), Body.begin());
  Body[32] = IfType;
  return Node(3, 11, Body);
}
// The VLAN id is stored low byte first: 0x0102 becomes 2, 1.
Bytes VlanNode(UINT16 Id) { return Node(3, 20, {static_cast<UINT8>(Id), static_cast<UINT8>(Id >> 8)}); }
// The function comes before the device number in a PCI node; it stays 0 here.
Bytes PciNode(UINT8 Device) { return Node(1, 1, {0, Device}); }

constexpr EFI_QUESTION_ID kNetworkList = 0x3FFF;

// The device manager's string 9 (the network-device form's title), read while the page is shown.
std::u16string NetworkDeviceTitle() {
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  // Room for 64 lists. With more in the database the call fails for lack of space and the title
  // comes back empty, which the caller's comparison then shows.
  EFI_HII_HANDLE Handles[64];
  UINTN Size = sizeof Handles;
  if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles) != EFI_SUCCESS) return u"";
  // On success Size has become the number of bytes filled in, so dividing it by the handle size
  // gives the number of lists.
  for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE); ++I) {
    EFI_GUID Guid;
    if (!host::services::HiiPackageListGuid(Handles[I], &Guid) ||
        std::memcmp(&Guid, &kDeviceManagerPathId, sizeof Guid) != 0)
      continue;
    EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
    CHAR16 Text[128];
    UINTN TextSize = sizeof Text;
    if (Strings->GetString(Strings, "en-US", Handles[I], 9, Text, &TextSize, nullptr) != EFI_SUCCESS) return u"";
    return std::u16string(reinterpret_cast<const char16_t *>(Text));
  }
  return u"";
}

// Two VLANs of one NIC and a device without a network path, each with two form sets in one package list.
TEST_F(MenuPages, DeviceManagerGathersNetworkFormSetsByMacAndVlan) {
  Boot();
  const Bytes Mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  // The first two devices share PCI node and MAC and differ only in the VLAN, so the network list
  // must show them as two entries. The third has no MAC node, so its two form sets appear directly
  // among the devices.
  PublishNetworkForms(Joined({PciNode(1), MacNode(Mac, 1), VlanNode(1), End()}), 1);
  PublishNetworkForms(Joined({PciNode(1), MacNode(Mac, 1), VlanNode(2), End()}), 2);
  PublishNetworkForms(Joined({PciNode(2), End()}), 3);
  std::u16string Title;
  R Renderer;
  // The path runs from the front page to the devices, the network list and its second entry,
  // 0x2001, which is VLAN 2. The title is read in the last step, while that device's form is still
  // open.
  Renderer.Then(ChooseReference(kDeviceManagerPathId))
      .Then(R::Choose(kNetworkList))
      .Then(R::Choose(0x2001))
      .Then([&Title](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
        Title = NetworkDeviceTitle();
        R::Escape()(Form, Input);
      });
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message;
  ASSERT_GE(Renderer.Pages.size(), 4u);
  struct Case {
    const char *What;
    EFI_FORM_ID Form;
    std::vector<EFI_QUESTION_ID> Questions;
  } Cases[] = {
      {"devices: the network list once, then each form set of the other device",
       0x1000,
       {kNetworkList, 0x4000, 0x4001}},
      {"one entry per MAC and VLAN", 0x1001, {0x2000, 0x2001}},
      {"the second VLAN's two form sets", 0x1002, {0x6000, 0x6001}},
  };
  // Page 0 is the front page, so the expected forms start at page 1.
  for (UINTN I = 0; I < 3; ++I) {
    EXPECT_EQ(Renderer.Pages[I + 1].FormId, Cases[I].Form) << Cases[I].What;
    EXPECT_EQ(Renderer.Pages[I + 1].Questions, Cases[I].Questions) << Cases[I].What;
  }
  // The title is put together at run time from the MAC address and the VLAN id, here 2 written
  // with four digits. It proves that 0x2001 led to the second VLAN and not the first.
  EXPECT_EQ(Title, u"Network Device MAC:52:54:00:12:34:56\\0002");
}

// What a person does: from the front page to the device manager and on to the platform's resolution form.
TEST_F(MenuPages, DeviceManagerLeadsToThePlatformForm) {
  Boot({"FormDisplay", "PlatformSetup"});
  host::ConsoleKeys()->PushText("{down}{enter}");
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << Result.Outcome.Message;
  std::string Screen = host::ConsoleGrid()->Dump();
  for (const char *Line : {"Device Manager", "Devices List", "Zelk Platform Configuration", "Press ESC to exit."})
    EXPECT_NE(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
  host::Shutdown();

  Boot({"FormDisplay", "PlatformSetup"});
  // The same path as before with one more Enter, which opens the entry under the cursor in the
  // devices list.
  host::ConsoleKeys()->PushText("{down}{enter}{enter}");
  Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << Result.Outcome.Message;
  Screen = host::ConsoleGrid()->Dump();
  for (const char *Line : {"Zelk Settings", "Commit Changes and Exit"})
    EXPECT_NE(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
}

// An SMBIOS record: a formatted area of Length bytes (type and length set, the rest from Fields at their
// offsets) and its strings.
Bytes Smbios(UINT8 Type, UINT8 Length, const std::vector<std::pair<size_t, Bytes>> &Fields,
             const std::vector<std::string> &Strings) {
  // Bytes 2 and 3, the record's handle, stay 0 unless Fields sets them. Offsets count from the
  // start of the record, and a field must end within Length because the copy does not check it.
  Bytes R(Length, 0);
  R[0] = Type;
  R[1] = Length;
  for (const auto &[Offset, Value] : Fields) std::copy(Value.begin(), Value.end(), R.begin() + Offset);
  for (const std::string &Text : Strings) {
    R.insert(R.end(), Text.begin(), Text.end());
    R.push_back(0);
  }
  // Strings end with a zero each and one more zero closes the set, so "Zelk" alone takes six
  // bytes. A record without strings still needs two zeros, and this adds the first of them.
  if (Strings.empty()) R.push_back(0);
  R.push_back(0);
  return R;
}
template <typename T>
Bytes Le(T Value) {
  // The bytes are taken as the host stores them, so on a little-endian host 2450 (0x0992) becomes
  // 0x92, 0x09, the order SMBIOS uses.
  Bytes B(sizeof(T));
  std::memcpy(B.data(), &Value, sizeof(T));
  return B;
}

// The banner as a person reads it: product, first populated processor and its speed, firmware version,
// the memory of every array added up, and the test-key warning.
TEST_F(MenuPages, BannerShowsTheSmbiosRecordsAndTheTestKeyWarning) {
  Boot({"FormDisplay"});
  // Status 0x01 lacks the populated bit 0x40, so the first socket is passed over and the second,
  // 0x41 at 2450 MHz, is shown. The first array spans 0 to 0x3FFFFF KB, 4096 MB. In the second,
  // 0xFFFFFFFF points to the 64-bit byte addresses at offsets 15 and 23: 0x80000000 bytes, 2048
  // MB. Together they make 6144 MB.
  ASSERT_EQ(host::platform::InstallSmbiosRecords({
                Smbios(0, 0x18, {{4, {1}}, {5, {2}}}, {"Zelk", "v1.2.3"}),
                Smbios(1, 0x1B, {{4, {1}}, {5, {2}}}, {"Zelk", "Zelk Virtual Machine"}),
                Smbios(4, 0x2A, {{16, {1}}, {22, Le<UINT16>(1800)}, {24, {0x01}}}, {"Empty Socket"}),
                Smbios(4, 0x2A, {{16, {1}}, {22, Le<UINT16>(2450)}, {24, {0x41}}}, {"Cortex-A72"}),
                Smbios(4, 0x2A, {{16, {1}}, {22, Le<UINT16>(3000)}, {24, {0x41}}}, {"Second Socket"}),
                Smbios(19, 0x1F, {{4, Le<UINT32>(0)}, {8, Le<UINT32>(0x3FFFFF)}}, {}),
                Smbios(19, 0x1F,
                       {{4, Le<UINT32>(0xFFFFFFFF)},
                        {8, Le<UINT32>(0xFFFFFFFF)},
                        {15, Le<UINT64>(0x100000000ull)},
                        {23, Le<UINT64>(0x17FFFFFFFull)}},
                       {}),
            }),
            EFI_SUCCESS);
  PCD_PROTOCOL *Pcd = nullptr;
  ASSERT_EQ(host::SystemTable()->BootServices->LocateProtocol(const_cast<EFI_GUID *>(&gPcdProtocolGuid), nullptr,
                                                              reinterpret_cast<VOID **>(&Pcd)),
            EFI_SUCCESS);
  ASSERT_EQ(Pcd->SetBool(TestKeyBannerPcdToken, TRUE), EFI_SUCCESS);
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << Result.Outcome.Message;
  std::string Screen = host::ConsoleGrid()->Dump();
  if (std::getenv("EFI_SHOW_SCREEN") != nullptr) std::fprintf(stderr, "%s\n", Screen.c_str());
  for (const char *Line :
       {"Zelk Virtual Machine", "Cortex-A72", "2.45 GHz", "v1.2.3", "6144 MB RAM", "WARNING: Test key detected."})
    EXPECT_NE(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
  // One socket is empty; the other is populated but comes after the one already chosen.
  for (const char *Absent : {"Empty Socket", "Second Socket"})
    EXPECT_EQ(Screen.find(Absent), std::string::npos) << Absent << "\n" << Screen;
  // Puts the token back so that the test-key warning set here does not reach a later test.
  host::platform::ResetPcdTokens();
}

// The pages' config-access interfaces called as a browser might, from inside the front page's session.
TEST_F(MenuPages, CallbacksRefuseNullArgumentsAndQuestionsNotTheirs) {
  const EFI_GUID kFrontPagePathId = {0x8E6D99EE, 0x7531, 0x48F8, {0x87, 0x45, 0x7F, 0x61, 0x44, 0x46, 0x8F, 0xF2}};
  // Goes from a package list's GUID to its HII handle, from there to the driver handle that owns
  // the list, and on to the config-access interface on that handle. The result is null when one of
  // these steps finds nothing.
  auto Access = [](const EFI_GUID &ListGuid) -> EFI_HII_CONFIG_ACCESS_PROTOCOL * {
    EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
    EFI_HII_HANDLE Handles[64];
    UINTN Size = sizeof Handles;
    if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles) != EFI_SUCCESS) return nullptr;
    for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE); ++I) {
      EFI_GUID Guid;
      EFI_HANDLE Driver = nullptr;
      VOID *Interface = nullptr;
      if (host::services::HiiPackageListGuid(Handles[I], &Guid) && std::memcmp(&Guid, &ListGuid, sizeof Guid) == 0 &&
          Db->GetPackageListHandle(Db, Handles[I], &Driver) == EFI_SUCCESS &&
          host::SystemTable()->BootServices->HandleProtocol(
              Driver, const_cast<EFI_GUID *>(&gEfiHiiConfigAccessProtocolGuid), &Interface) == EFI_SUCCESS)
        return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
    }
    return nullptr;
  };
  // The pages answer differently, so the expected status belongs to the page as much as to the
  // call: a changed question that was never shown is a success for the boot manager, while the
  // front page reports one it does not handle as unsupported.
  struct Case {
    const char *What;
    const EFI_GUID *Page;
    EFI_BROWSER_ACTION Action;
    EFI_QUESTION_ID Question;
    bool WithValue, WithRequest;
    EFI_STATUS Expected;
  } Cases[] = {
      {"front page: retrieve without a value", &kFrontPagePathId, EFI_BROWSER_ACTION_RETRIEVE, kLanguage, false, true,
       EFI_INVALID_PARAMETER},
      {"front page: retrieve", &kFrontPagePathId, EFI_BROWSER_ACTION_RETRIEVE, kLanguage, true, false, EFI_SUCCESS},
      {"front page: changed without a request", &kFrontPagePathId, EFI_BROWSER_ACTION_CHANGED, kContinue, true, false,
       EFI_INVALID_PARAMETER},
      {"front page: another question", &kFrontPagePathId, EFI_BROWSER_ACTION_CHANGED, 0x2000, true, true,
       EFI_UNSUPPORTED},
      {"front page: changing", &kFrontPagePathId, EFI_BROWSER_ACTION_CHANGING, kLanguage, true, true, EFI_UNSUPPORTED},
      {"boot manager: changed without a value", &kBootManagerPathId, EFI_BROWSER_ACTION_CHANGED, 1, false, true,
       EFI_INVALID_PARAMETER},
      {"boot manager: another form's opening", &kBootManagerPathId, EFI_BROWSER_ACTION_FORM_OPEN, 7, false, false,
       EFI_SUCCESS},
      {"boot manager: retrieve", &kBootManagerPathId, EFI_BROWSER_ACTION_RETRIEVE, 1, true, true, EFI_UNSUPPORTED},
      {"boot manager: a question never shown", &kBootManagerPathId, EFI_BROWSER_ACTION_CHANGED, 0x0FFF, true, true,
       EFI_SUCCESS},
      {"device manager: changing without a request", &kDeviceManagerPathId, EFI_BROWSER_ACTION_CHANGING, 0x3FFF, true,
       false, EFI_INVALID_PARAMETER},
      {"device manager: an entry past the network list", &kDeviceManagerPathId, EFI_BROWSER_ACTION_CHANGING, 0x2FFF,
       true, true, EFI_INVALID_PARAMETER},
      {"device manager: changed", &kDeviceManagerPathId, EFI_BROWSER_ACTION_CHANGED, 0x3FFF, true, true,
       EFI_UNSUPPORTED},
  };
  Boot();
  std::vector<std::string> Failures;
  R Renderer;
  // The calls are made from a page step because the pages must have published their interfaces by
  // then. Failures are gathered by name and compared once the run is over, so one bad case does
  // not hide the others.
  Renderer.Then(R::Run([&] {
    for (const Case &C : Cases) {
      EFI_HII_CONFIG_ACCESS_PROTOCOL *A = Access(*C.Page);
      if (A == nullptr) {
        Failures.push_back(std::string(C.What) + ": no interface");
        continue;
      }
      // Value and Request are made anew for each case, so nothing a callback writes carries over
      // into the next one.
      EFI_IFR_TYPE_VALUE Value = {};
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      EFI_STATUS Status = A->Callback(A, C.Action, C.Question, EFI_IFR_TYPE_NUM_SIZE_8, C.WithValue ? &Value : nullptr,
                                      C.WithRequest ? &Request : nullptr);
      if (Status != C.Expected) Failures.push_back(C.What);
      // Pages without data answer every request with "not found", pointing at its start.
      CHAR16 Request16[] = u"GUID=00&NAME=00&PATH=00";
      // Progress starts as null, so finding it equal to Request16 after the first call shows that
      // ExtractConfig set it.
      EFI_STRING Progress = nullptr, Results = nullptr;
      if (A->ExtractConfig(A, Request16, &Progress, &Results) != EFI_NOT_FOUND || Progress != Request16)
        Failures.push_back(std::string(C.What) + ": extract");
      if (A->ExtractConfig(A, Request16, nullptr, &Results) != EFI_INVALID_PARAMETER)
        Failures.push_back(std::string(C.What) + ": extract without progress");
      if (A->RouteConfig(A, Request16, &Progress) != EFI_NOT_FOUND || Progress != Request16)
        Failures.push_back(std::string(C.What) + ": route");
      if (A->RouteConfig(A, nullptr, &Progress) != EFI_INVALID_PARAMETER)
        Failures.push_back(std::string(C.What) + ": route without configuration");
    }
  }));
  Renderer.Then(R::Choose(kContinue));
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message;
  EXPECT_EQ(Failures, std::vector<std::string>{});
}

// The simple-font package list as the database holds it while the front page is shown, read from the
// UEFI layout: one simple-fonts package of 3,484 bytes, eight narrow glyphs (U+05D0 to U+05D6 and an
// empty one), no wide ones, zeros after the glyphs.
TEST_F(MenuPages, PublishesTheSimpleFontPackage) {
  const EFI_GUID kFontList = {0x78941450, 0x90AB, 0x4FB1, {0xB7, 0x5F, 0x58, 0x92, 0x14, 0xE2, 0x4A, 0x0C}};
  Boot();
  Bytes List;
  R Renderer;
  Renderer.Then(R::Run([&] {
    EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
    EFI_HII_HANDLE Handles[64];
    UINTN Size = sizeof Handles;
    Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles);
    for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE); ++I) {
      EFI_GUID Guid;
      if (!host::services::HiiPackageListGuid(Handles[I], &Guid) || std::memcmp(&Guid, &kFontList, sizeof Guid) != 0)
        continue;
      // The first export, with no buffer, only reports the size needed; the second fills the list.
      // If the GUID is never found, List stays empty and the size assertion after the run stops
      // the test before any byte is read.
      UINTN Needed = 0;
      Db->ExportPackageLists(Db, Handles[I], &Needed, nullptr);
      List.resize(Needed);
      Db->ExportPackageLists(Db, Handles[I], &Needed, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()));
    }
  }));
  Renderer.Then(R::Choose(kContinue));
  Start();
  auto U16 = [&](size_t At) { return static_cast<UINT32>(List[At] | List[At + 1] << 8); };
  auto U32 = [&](size_t At) { return U16(At) | U16(At + 2) << 16; };
  ASSERT_GE(List.size(), 20u + 3484u + 4u) << "no simple-font package list";
  const size_t P = 20;  // after the list's GUID and length
  // A package header is one 32-bit word: the length in the low 24 bits and the type in the top
  // byte, read on the next line at P + 3.
  EXPECT_EQ(U32(P) & 0xFFFFFF, 3484u);
  EXPECT_EQ(List[P + 3], 0x07) << "simple fonts";
  EXPECT_EQ(U16(P + 4), 8u) << "narrow glyphs";
  EXPECT_EQ(U16(P + 6), 0u) << "wide glyphs";
  // A narrow glyph takes 22 bytes: two for the character, one for attributes and 19 rows. Glyph 6
  // thus starts at P + 140 and holds 0x05D6, and glyph 7, at P + 162, holds 0.
  for (UINT32 I = 0; I < 8; ++I) EXPECT_EQ(U16(P + 8 + 22 * I), I < 7 ? 0x05D0 + I : 0u) << "glyph " << I;
  // Starts at the eighth glyph, 162 bytes into the package, so the empty glyph and the filling
  // behind it are checked in one go.
  EXPECT_TRUE(std::all_of(List.begin() + P + 8 + 7 * 22, List.begin() + P + 3484, [](UINT8 B) { return B == 0; }));
  EXPECT_EQ(List[P + 3484 + 3], 0xDF) << "the end package follows";
}

// The console's resolution: the setup resolution (tokens 23 and 21) while the pages are shown, the one
// found at start once the application ends; the screen tokens follow each switch. The host's graphics
// output sits on the console output handle with the modes 800x600, 1024x768, 1280x720 and 1920x1080.
TEST_F(MenuPages, SwitchesToTheSetupResolutionAndBack) {
  // Only the first case switches: mode 0 to mode 1 and back, with the width token at 1024 and then
  // 800. In the other two the token keeps the 0 written before the start, which shows that no
  // switch took place, not even one to the same mode.
  struct Case {
    const char *What;
    UINT32 SetupWidth, SetupHeight;
    UINT32 ShownMode, ShownWidth;  // graphics mode and token 14 while the front page is shown
    UINT32 AfterMode, AfterWidth;
  } Cases[] = {
      {"a setup resolution of the table", 1024, 768, 1, 1024, 0, 800},
      {"the resolution already set", 800, 600, 0, 0, 0, 0},
      {"a resolution the display lacks", 640, 480, 0, 0, 0, 0},
  };
  for (const Case &C : Cases) {
    Boot();
    EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
    PCD_PROTOCOL *Pcd = nullptr;
    ASSERT_EQ(Bs->LocateProtocol(const_cast<EFI_GUID *>(&gPcdProtocolGuid), nullptr, reinterpret_cast<VOID **>(&Pcd)),
              EFI_SUCCESS);
    VOID *Interface = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(host::SystemTable()->ConsoleOutHandle,
                                 const_cast<EFI_GUID *>(&gEfiGraphicsOutputProtocolGuid), &Interface),
              EFI_SUCCESS)
        << "no graphics output on the console";
    auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface);
    ASSERT_EQ(Pcd->Set32(SetupHorizontalResolutionPcdToken, C.SetupWidth), EFI_SUCCESS);
    ASSERT_EQ(Pcd->Set32(SetupVerticalResolutionPcdToken, C.SetupHeight), EFI_SUCCESS);
    ASSERT_EQ(Pcd->Set32(ScreenWidthPcdToken, 0), EFI_SUCCESS);
    // 99 is not among the expected values, so a page step that never ran cannot pass for one that
    // saw mode 0 or width 0.
    UINT32 ShownMode = 99, ShownWidth = 99;
    R Renderer;
    Renderer.Then(R::Run([&] {
      // Mode and token are read while the front page is up; by the time Start returns, the
      // resolution found at start is back.
      ShownMode = Gop->Mode->Mode;
      ShownWidth = Pcd->Get32(ScreenWidthPcdToken);
    }));
    Renderer.Then(R::Choose(kContinue));
    host::BootResult Result = Start();
    EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << C.What << Result.Outcome.Message;
    EXPECT_EQ(ShownMode, C.ShownMode) << C.What;
    EXPECT_EQ(ShownWidth, C.ShownWidth) << C.What;
    EXPECT_EQ(Gop->Mode->Mode, C.AfterMode) << C.What;
    EXPECT_EQ(Gop->Mode->Info->HorizontalResolution, C.AfterMode == 0 ? 800u : 0u) << C.What;
    EXPECT_EQ(Pcd->Get32(ScreenWidthPcdToken), C.AfterWidth) << C.What;
    // The setup resolution and the screen tokens are put back before the next case writes its own.
    host::platform::ResetPcdTokens();
    host::Shutdown();
  }
}

}  // namespace
