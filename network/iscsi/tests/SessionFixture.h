// A platform with the host TCP stand-in, an attempt pointing at 127.0.0.1 and helpers to make a
// session, shared by the login and command tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "host/Firmware.h"
#include "host/tcp/Tcp.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/iscsi/IscsiChap.h"
#include "network/iscsi/IscsiSession.h"
#include "ScriptedTarget.h"

inline constexpr const char *kInitiatorName = "iqn.2026-12.org.example.firmware:initiator";
inline constexpr const char *kTargetName = "iqn.2026-12.org.example.firmware:disk0";

// Each test gets a freshly booted host image and an attempt record that tests may change before
// calling NewSession. The fixture owns the session, and teardown also checks that no TCP child
// outlives it.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    Service = host::tcp::InstallTcp4Service();
    ASSERT_NE(Service, nullptr);
    memset(&Context, 0, sizeof Context);
    Context.Signature = ISCSI_CONTROLLER_CONTEXT_SIGNATURE;
    Context.Controller = host::tcp::Tcp4ServiceHandle(Service);
    Context.BindingHandle = gImageHandle;
    // Attempt has no initializer, so the defaults go in first and the fields below then override
    // them.
    InitDefaultAttempt(&Attempt, 1);
    Attempt.Configured = 1;
    Attempt.IscsiMode = ISCSI_MODE_ENABLED;
    Attempt.AuthenticationType = ISCSI_AUTH_TYPE_NONE;
    const UINT8 Loopback[4] = {127, 0, 0, 1};
    const UINT8 Mask[4] = {255, 0, 0, 0};
    memcpy(Attempt.LocalIp.v4.Addr, Loopback, 4);
    memcpy(Attempt.SubnetMask.Addr, Mask, 4);
    memcpy(Attempt.TargetIp.v4.Addr, Loopback, 4);
    strcpy(Attempt.TargetName, kTargetName);
    const UINT8 Isid[6] = {0x80, 0x12, 0x34, 0x56, 0x00, 0x01};
    memcpy(Attempt.Isid, Isid, 6);
  }
  void TearDown() override {
    // The session goes first, because its connection may still hold a TCP child that the count
    // below would report. Tests that never made a session skip this.
    if (Session != nullptr) {
      TearDownSession(Session);
      FreeSession(Session);
      Session = nullptr;
    }
    EXPECT_EQ(host::tcp::Tcp4ChildCount(Service), 0u) << "a TCP child was left behind";
    testing_support::ShutdownHostImage();
  }
  // Port is normally ScriptedTarget::Port(). Call this once per test: TearDown frees only the
  // session stored last. The result can be null if CreateSession fails, so tests should check it.
  ISCSI_SESSION_RECORD *NewSession(UINT16 Port) {
    Attempt.TargetPort = Port;
    Session = CreateSession(&Context, &Attempt, kInitiatorName);
    return Session;
  }
  // Call it before NewSession, so the record is complete when the session is created. The strings
  // are copied without a length check and must fit their fields. One-way CHAP leaves both reverse
  // strings empty.
  void UseChap(const char *Name, const char *Secret, UINT8 Type = ISCSI_CHAP_ONE_WAY, const char *ReverseName = "",
               const char *ReverseSecret = "") {
    Attempt.AuthenticationType = ISCSI_AUTH_TYPE_CHAP;
    Attempt.ChapType = Type;
    strcpy(Attempt.ChapName, Name);
    strcpy(Attempt.ChapSecret, Secret);
    strcpy(Attempt.ReverseChapName, ReverseName);
    strcpy(Attempt.ReverseChapSecret, ReverseSecret);
  }

  host::tcp::Tcp4Service *Service = nullptr;
  ISCSI_CONTROLLER_CONTEXT Context;
  ISCSI_ATTEMPT_RECORD Attempt;
  ISCSI_SESSION_RECORD *Session = nullptr;
};
