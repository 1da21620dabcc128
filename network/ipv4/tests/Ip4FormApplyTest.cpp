// Saving the IPv4 form against a configuration stand-in on the virtual clock: what reaches SetData, the
// pop-ups, the wait of at most 5 s for an address that answers late or never, and the previous
// configuration put back when a save fails part way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "library/memory/testing/HostImage.h"
#include "network/ipv4/Ip4Driver.h"

namespace {

// Runs ApplyIp4FormData against an in-memory IPv4 configuration protocol and compares the exact
// sequence of SetData calls, the status, the screen and the virtual time taken. The protocol
// functions reach their state through the global gStandIn, which the fixture sets before a save
// and clears after the last one. Each case turns a Values into a form block, applies it, then
// seeds the stored items again so that the next case starts from the same configuration. An Answer
// decides how setting a non-empty manual address responds; other items are stored at once.
enum class Answer { AtOnce, After2s, Never, Refused };

// The stand-in: a configuration protocol holding the items in memory and recording each SetData.
struct StandIn {
  IP4_CONFIG_STATE State{};
  Answer Manual = Answer::AtOnce;
  // Filled before the answer is chosen, so a refused call is listed too.
  std::vector<std::string> Calls;
  // Indexed by the protocol's data type, in the order of the names in Text: 1 is the policy, 2 the
  // manual address, 3 the gateway, 4 the DNS servers.
  std::vector<UINT8> Items[5];
  bool Set[5] = {};
  // The event registered for the manual address; null while none is registered.
  EFI_EVENT Watch = nullptr;
  EFI_EVENT Late = nullptr;
};
StandIn *gStandIn = nullptr;

std::string Text(EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, const UINT8 *Data) {
  static const char *Names[] = {"info", "policy", "manual", "gateway", "dns"};
  std::string Out = Names[Type];
  for (UINTN I = 0; I < Size; ++I) Out += (I % 4 == 0 ? " " : ".") + std::to_string(Data[I]);
  return Out;
}

// Runs when the late timer fires; the null check covers a save that has already unregistered its
// event.
VOID SignalWatch(EFI_EVENT, VOID *) {
  if (gStandIn->Watch != nullptr) host::SystemTable()->BootServices->SignalEvent(gStandIn->Watch);
}

EFI_STATUS StandInSet(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, VOID *Data) {
  auto *Bytes = static_cast<UINT8 *>(Data);
  gStandIn->Calls.push_back(Text(Type, Size, Bytes));
  // An empty manual address clears the item, so it skips the chosen answer and succeeds below.
  if (Type == Ip4Config2DataTypeManualAddress && Size != 0) {
    // Returns before storing, so the previous address stays readable.
    if (gStandIn->Manual == Answer::Refused) return EFI_INVALID_PARAMETER;
    if (gStandIn->Manual == Answer::After2s || gStandIn->Manual == Answer::Never) {
      // Stored before the answer is final, so a read during the wait already returns the new
      // address.
      gStandIn->Items[Type].assign(Bytes, Bytes + Size);
      gStandIn->Set[Type] = true;
      if (gStandIn->Manual == Answer::After2s) {
        EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
        BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalWatch, nullptr, &gStandIn->Late);
        // Timer units are 100 ns: 20000000 of them make 2 s.
        BS->SetTimer(gStandIn->Late, TimerRelative, 20000000);
      }
      return EFI_NOT_READY;
    }
  }
  gStandIn->Items[Type].assign(Bytes, Bytes + Size);
  // An item set to nothing counts as absent, and StandInGet then reports EFI_NOT_FOUND.
  gStandIn->Set[Type] = Size != 0;
  return EFI_SUCCESS;
}

// Follows the usual two-call pattern: a buffer that is too small gets the needed size back and no
// data, and on success Size becomes the number of bytes copied.
EFI_STATUS StandInGet(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size, VOID *Data) {
  if (!gStandIn->Set[Type]) return EFI_NOT_FOUND;
  UINTN Need = gStandIn->Items[Type].size();
  if (*Size < Need) {
    *Size = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = Need;
  std::memcpy(Data, gStandIn->Items[Type].data(), Need);
  return EFI_SUCCESS;
}

EFI_STATUS StandInWatch(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_EVENT Event) {
  if (Type == Ip4Config2DataTypeManualAddress) gStandIn->Watch = Event;
  return EFI_SUCCESS;
}

EFI_STATUS StandInUnwatch(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_EVENT Event) {
  // Only the event that is still registered clears the slot; unregistering another one leaves it
  // alone.
  if (Type == Ip4Config2DataTypeManualAddress && gStandIn->Watch == Event) gStandIn->Watch = nullptr;
  return EFI_SUCCESS;
}

void CopyText(CHAR16 *Field, size_t Capacity, const std::u16string &Value) {
  std::memset(Field, 0, Capacity * sizeof(CHAR16));
  std::memcpy(Field, Value.data(), std::min(Value.size(), Capacity - 1) * sizeof(CHAR16));
}

// The defaults form a valid static configuration without DNS, so a case written as {} is one that
// saves.
struct Values {
  UINT8 Configured = 1, Dhcp = 0;
  std::u16string Address = u"192.168.1.10", Mask = u"255.255.255.0", Gateway = u"192.168.1.1", Dns;
};

IP4_CONFIG2_IFR_NVDATA Block(const Values &V) {
  IP4_CONFIG2_IFR_NVDATA Data;
  std::memset(&Data, 0, sizeof Data);
  Data.Configured = V.Configured;
  Data.DhcpEnabled = V.Dhcp;
  CopyText(Data.LocalAddress, 16, V.Address);
  CopyText(Data.LocalNetMask, 16, V.Mask);
  CopyText(Data.LocalGateway, 16, V.Gateway);
  CopyText(Data.LocalDnsServers, 255, V.Dns);
  return Data;
}

class Ip4FormApply : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
    Stand = new StandIn;
    gStandIn = Stand;
    Stand->State.Ip4ConfigService = {StandInSet, StandInGet, StandInWatch, StandInUnwatch};
    SetUpItems();
  }
  // Before the save: static, 10.0.0.2/24 via 10.0.0.1, one DNS server.
  void SetUpItems() {
    UINT32 Static = Ip4Config2PolicyStatic;
    Stand->Items[1].assign(reinterpret_cast<UINT8 *>(&Static), reinterpret_cast<UINT8 *>(&Static) + 4);
    Stand->Items[2] = {10, 0, 0, 2, 255, 255, 255, 0};
    Stand->Items[3] = {10, 0, 0, 1};
    Stand->Items[4] = {10, 0, 0, 53};
    // Item 0, the interface information, stays unset, so reading it gives EFI_NOT_FOUND.
    Stand->Set[1] = Stand->Set[2] = Stand->Set[3] = Stand->Set[4] = true;
  }
  void TearDown() override {
    EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
    // Closed before Stand goes, because the timer's callback reads gStandIn.
    if (Stand->Late != nullptr) BS->CloseEvent(Stand->Late);
    IP4_FORM_VALUES &F = Stand->State.FormValues;
    // The state can still hold pool buffers after a save; they are freed while boot services are
    // still up.
    for (VOID *P : {(VOID *)F.ManualAddress, (VOID *)F.Gateway, (VOID *)F.DnsServers}) {
      if (P != nullptr) BS->FreePool(P);
    }
    delete Stand;
    gStandIn = nullptr;
    host::RemoveConsoles();
    testing_support::ShutdownHostImage();
  }
  bool Screen(const std::string &Needle) { return host::ConsoleGrid()->Dump().find(Needle) != std::string::npos; }

  StandIn *Stand = nullptr;
};

// The seeded items in the order a failed save writes them back, policy first; the comparison is
// order-sensitive.
const std::vector<std::string> kRestored = {"policy 0.0.0.0", "manual 10.0.0.2 255.255.255.0", "gateway 10.0.0.1",
                                            "dns 10.0.0.53"};

std::vector<std::string> Then(std::vector<std::string> A, const std::vector<std::string> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Cases that return an error expect no calls at all: every check has to come before the first
// SetData. The DNS list "8.8" differs, since it shows the pop-up and the rest is still saved.
TEST_F(Ip4FormApply, SavesWhatPassesEveryCheckAndNothingElse) {
  const std::vector<std::string> Applied = {"policy 0.0.0.0", "manual 192.168.1.10 255.255.255.0",
                                            "gateway 192.168.1.1"};
  struct Case {
    const char *What;
    Values V;
    EFI_STATUS Result;
    const char *Popup;  // null: none
    std::vector<std::string> Calls;
  } Cases[] = {
      {"static, no DNS", {}, EFI_SUCCESS, nullptr, Applied},
      {"static with two DNS servers",
       {1, 0, u"192.168.1.10", u"255.255.255.0", u"192.168.1.1", u" 8.8.8.8  1.1.1.1 "},
       EFI_SUCCESS,
       nullptr,
       Then(Applied, {"dns 8.8.8.8 1.1.1.1"})},
      {"no gateway clears the list",
       {1, 0, u"192.168.1.10", u"255.255.255.0", u"0.0.0.0", u""},
       EFI_SUCCESS,
       nullptr,
       {"policy 0.0.0.0", "manual 192.168.1.10 255.255.255.0", "gateway"}},
      {"not configured", {0, 0, u"", u"", u"", u""}, EFI_SUCCESS, nullptr, {}},
      {"DHCP", {1, 1, u"", u"", u"", u""}, EFI_SUCCESS, nullptr, {"policy 1.0.0.0"}},
      {"gateway outside the subnet",
       {1, 0, u"192.168.1.10", u"255.255.255.0", u"192.168.2.1", u""},
       EFI_INVALID_PARAMETER,
       "Invalid Gateway!",
       {}},
      {"gateway is the broadcast",
       {1, 0, u"192.168.1.10", u"255.255.255.0", u"192.168.1.255", u""},
       EFI_INVALID_PARAMETER,
       "Invalid Gateway!",
       {}},
      {"mask not contiguous",
       {1, 0, u"192.168.1.10", u"255.255.0.255", u"192.168.1.1", u""},
       EFI_INVALID_PARAMETER,
       "Invalid Subnet Mask!",
       {}},
      {"empty address part",
       {1, 0, u"1..2.3", u"255.255.255.0", u"192.168.1.1", u""},
       EFI_INVALID_PARAMETER,
       "Invalid IP address!",
       {}},
      {"address with a prefix",
       {1, 0, u"192.168.1.10/24", u"255.255.255.0", u"192.168.1.1", u""},
       EFI_INVALID_PARAMETER,
       "Invalid IP address!",
       {}},
      {"address is the subnet's broadcast",
       {1, 0, u"192.168.1.255", u"255.255.255.0", u"192.168.1.1", u""},
       EFI_INVALID_PARAMETER,
       "Invalid IP address!",
       {}},
      {"DNS server 0.0.0.0",
       {1, 0, u"192.168.1.10", u"255.255.255.0", u"192.168.1.1", u"8.8.8.8 0.0.0.0"},
       EFI_INVALID_PARAMETER,
       "Invalid Dns Server!",
       {}},
      {"DNS list that does not parse: saved without",
       {1, 0, u"192.168.1.10", u"255.255.255.0", u"192.168.1.1", u"8.8"},
       EFI_SUCCESS,
       "Invalid Dns Server!",
       Applied},
  };
  for (const Case &C : Cases) {
    Stand->Calls.clear();
    // Text left from an earlier case's pop-up would otherwise satisfy or break the screen checks.
    host::ConsoleGrid()->Clear(0x07);
    // A pop-up waits for a key, so one is queued before the save starts.
    host::ConsoleKeys()->PushText(" ");
    IP4_CONFIG2_IFR_NVDATA Data = Block(C.V);
    EXPECT_EQ(ApplyIp4FormData(&Data, &Stand->State), C.Result) << C.What;
    EXPECT_EQ(Stand->Calls, C.Calls) << C.What;
    if (C.Popup != nullptr) {
      EXPECT_TRUE(Screen(C.Popup)) << C.What << "\n" << host::ConsoleGrid()->Dump();
    } else {
      // Every pop-up text in the table starts with "Invalid", so this one word catches each of
      // them.
      EXPECT_FALSE(Screen("Invalid")) << C.What;
    }
    SetUpItems();
  }
}

TEST_F(Ip4FormApply, WaitsUpToFiveSecondsForTheAddress) {
  struct Case {
    const char *What;
    Answer Manual;
    EFI_STATUS Result;
    // Upper bounds allow 100 ms of slack. For the 2 s answer, the 2.1 s limit shows that the event
    // ends the wait, not the 5 s timeout.
    UINT64 MinNs, MaxNs;  // virtual time the save took
    std::vector<std::string> Calls;
  } Cases[] = {
      {"at once",
       Answer::AtOnce,
       EFI_SUCCESS,
       0,
       100000000ull,
       {"policy 0.0.0.0", "manual 192.168.1.10 255.255.255.0", "gateway 192.168.1.1"}},
      {"after 2 s",
       Answer::After2s,
       EFI_SUCCESS,
       2000000000ull,
       2100000000ull,
       {"policy 0.0.0.0", "manual 192.168.1.10 255.255.255.0", "gateway 192.168.1.1"}},
      {"never: the old configuration comes back", Answer::Never, EFI_NOT_READY, 5000000000ull, 5100000000ull,
       Then({"policy 0.0.0.0", "manual 192.168.1.10 255.255.255.0"}, kRestored)},
      {"refused: the old configuration comes back", Answer::Refused, EFI_INVALID_PARAMETER, 0, 100000000ull,
       Then({"policy 0.0.0.0", "manual 192.168.1.10 255.255.255.0"}, kRestored)},
  };
  for (const Case &C : Cases) {
    Stand->Calls.clear();
    Stand->Manual = C.Manual;
    IP4_CONFIG2_IFR_NVDATA Data = Block({});
    UINT64 Start = host::NowNanoseconds();
    EXPECT_EQ(ApplyIp4FormData(&Data, &Stand->State), C.Result) << C.What;
    UINT64 Took = host::NowNanoseconds() - Start;
    EXPECT_GE(Took, C.MinNs) << C.What;
    EXPECT_LE(Took, C.MaxNs) << C.What;
    EXPECT_EQ(Stand->Calls, C.Calls) << C.What;
    // Checked on success and failure alike, since a save that gives up must also withdraw its
    // event.
    EXPECT_EQ(Stand->Watch, nullptr) << C.What << ": the notification is unregistered";
    SetUpItems();
  }
}

}  // namespace
