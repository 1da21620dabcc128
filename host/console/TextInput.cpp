// Console input: the key queue, key notifications and the key events.
#include "host/console/TextInput.h"

#include "host/Firmware.h"
#include "host/console/ScreenStreams.h"

namespace host {
namespace {

EFI_BOOT_SERVICES *BootServices() { return SystemTable() ? SystemTable()->BootServices : nullptr; }

// Holds TPL_NOTIFY for the scope, so the poll timer never runs in the middle of a queue change.
class NotifyLevel {
 public:
  NotifyLevel() {
    EFI_BOOT_SERVICES *Services = BootServices();
    if (Services && CurrentTpl() < TPL_NOTIFY) {
      Old = Services->RaiseTPL(TPL_NOTIFY);
      Raised = true;
    }
  }
  ~NotifyLevel() {
    if (Raised) BootServices()->RestoreTPL(Old);
  }
  NotifyLevel(const NotifyLevel &) = delete;
  NotifyLevel &operator=(const NotifyLevel &) = delete;

 private:
  EFI_TPL Old = TPL_APPLICATION;
  bool Raised = false;
};

constexpr UINT32 kControlBits = EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED;

TextInput *OwnerOf(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) {
  return This ? reinterpret_cast<TextInputInterface *>(This)->Owner : nullptr;
}
TextInput *OwnerOf(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This) {
  return This ? reinterpret_cast<TextInputExInterface *>(This)->Owner : nullptr;
}

EFI_STATUS InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  TextInput *In = OwnerOf(This);
  return In ? In->Reset(ExtendedVerification) : EFI_INVALID_PARAMETER;
}
EFI_STATUS InReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  TextInput *In = OwnerOf(This);
  return In ? In->ReadKeyStroke(Key) : EFI_INVALID_PARAMETER;
}
EFI_STATUS ExReset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  TextInput *In = OwnerOf(This);
  return In ? In->Reset(ExtendedVerification) : EFI_INVALID_PARAMETER;
}
EFI_STATUS ExReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData) {
  TextInput *In = OwnerOf(This);
  return In ? In->ReadKeyStrokeEx(KeyData) : EFI_INVALID_PARAMETER;
}
EFI_STATUS ExSetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *KeyToggleState) {
  TextInput *In = OwnerOf(This);
  return In ? In->SetState(KeyToggleState) : EFI_INVALID_PARAMETER;
}
EFI_STATUS ExRegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                               EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle) {
  TextInput *In = OwnerOf(This);
  return In ? In->RegisterKeyNotify(KeyData, Function, NotifyHandle) : EFI_INVALID_PARAMETER;
}
EFI_STATUS ExUnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, VOID *NotificationHandle) {
  TextInput *In = OwnerOf(This);
  return In ? In->UnregisterKeyNotify(NotificationHandle) : EFI_INVALID_PARAMETER;
}

}  // namespace

CHAR16 PlainCharacter(const EFI_KEY_DATA &Key) {
  CHAR16 Char = Key.Key.UnicodeChar;
  UINT32 Shift = Key.KeyState.KeyShiftState;
  if (Key.Key.ScanCode != SCAN_NULL || !(Shift & EFI_SHIFT_STATE_VALID) || !(Shift & kControlBits)) return Char;
  // Without a shift state to carry the Ctrl, a Ctrl-letter is its control character (Ctrl-C is 0x03).
  if (Char >= u'a' && Char <= u'z') return static_cast<CHAR16>(Char - u'a' + 1);
  if (Char >= u'@' && Char <= u'_') return static_cast<CHAR16>(Char & 0x1F);
  return Char;
}

bool KeyMatchesRegistration(const EFI_KEY_DATA &Key, const EFI_KEY_DATA &Registered) {
  if (Key.Key.ScanCode != Registered.Key.ScanCode) return false;
  // A Ctrl-letter also answers to its control character ('c' with Ctrl is 0x03 too).
  CHAR16 Wanted = Registered.Key.UnicodeChar;
  if (Key.Key.UnicodeChar != Wanted && PlainCharacter(Key) != Wanted) return false;
  if ((Registered.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) &&
      Key.KeyState.KeyShiftState != Registered.KeyState.KeyShiftState) {
    return false;
  }
  if ((Registered.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) &&
      Key.KeyState.KeyToggleState != Registered.KeyState.KeyToggleState) {
    return false;
  }
  return true;
}

TextInput::TextInput(std::unique_ptr<KeySource> Source) : Keys(std::move(Source)) {
  Simple.Protocol = {InReset, InReadKeyStroke, nullptr};
  Simple.Owner = this;
  Extended.Protocol = {ExReset, ExReadKeyStrokeEx, nullptr, ExSetState, ExRegisterKeyNotify, ExUnregisterKeyNotify};
  Extended.Owner = this;
}

TextInput::~TextInput() { Stop(); }

EFI_STATUS TextInput::Start(UINT32 PollIntervalMs) {
  EFI_BOOT_SERVICES *Services = BootServices();
  if (!Services) return EFI_NOT_READY;
  EFI_STATUS Status =
      Services->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, OnWaitForKey, this, &Simple.Protocol.WaitForKey);
  if (Status == EFI_SUCCESS) {
    Status = Services->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, OnWaitForKey, this, &Extended.Protocol.WaitForKeyEx);
  }
  if (Status == EFI_SUCCESS && PollIntervalMs) {
    Status = Services->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnPollTimer, this, &PollTimer);
    if (Status == EFI_SUCCESS) Status = Services->SetTimer(PollTimer, TimerPeriodic, UINT64{PollIntervalMs} * 10000);
  }
  if (Status != EFI_SUCCESS) {
    Stop();
    return Status;
  }
  MarkInputEvent(Simple.Protocol.WaitForKey, [this] { return InputExhausted(); });
  MarkInputEvent(Extended.Protocol.WaitForKeyEx, [this] { return InputExhausted(); });
  // The key event's notify reads the source; either key event's wait then finds what came.
  Watched = Keys->Descriptor();
  if (Watched >= 0) WatchDescriptor(Watched, Simple.Protocol.WaitForKey);
  return EFI_SUCCESS;
}

void TextInput::Stop() {
  EFI_BOOT_SERVICES *Services = Booted() ? BootServices() : nullptr;
  if (Watched >= 0 && Services) UnwatchDescriptor(Watched);
  Watched = -1;
  for (EFI_EVENT *Event : {&Simple.Protocol.WaitForKey, &Extended.Protocol.WaitForKeyEx, &PollTimer}) {
    if (*Event && Services) Services->CloseEvent(*Event);
    *Event = nullptr;
  }
}

void TextInput::OnWaitForKey(EFI_EVENT Event, VOID *Context) {
  auto *In = static_cast<TextInput *>(Context);
  In->Poll();
  if (!In->Queue.empty()) BootServices()->SignalEvent(Event);
}

void TextInput::OnPollTimer(EFI_EVENT, VOID *Context) { static_cast<TextInput *>(Context)->Poll(); }

void TextInput::Notify(const EFI_KEY_DATA &Key) {
  // Copy the functions first: a notification may register or unregister.
  std::vector<EFI_KEY_NOTIFY_FUNCTION> Functions;
  for (const auto &Entry : Registrations) {
    if (KeyMatchesRegistration(Key, Entry->Key)) Functions.push_back(Entry->Function);
  }
  for (EFI_KEY_NOTIFY_FUNCTION Function : Functions) {
    EFI_KEY_DATA Copy = Key;
    Function(&Copy);
  }
}

void TextInput::Poll() {
  // Whoever looks for keys has shown what the user is answering: held output goes out first. The poll
  // timer comes here too, so output held during a long command appears within one poll interval.
  FlushHeldOutput();
  // A notification function that reads keys must not make the source deliver from inside itself.
  if (Polling) return;
  NotifyLevel Level;
  Polling = true;
  std::vector<EFI_KEY_DATA> Arrived;
  Keys->Poll(Arrived, Queue.empty());
  // At end of input the descriptor stays readable: watched on, it would wake every wait at once.
  if (Watched >= 0 && Keys->Descriptor() < 0) {
    UnwatchDescriptor(Watched);
    Watched = -1;
  }
  for (EFI_KEY_DATA &Key : Arrived) {
    if (!Key.KeyState.KeyToggleState) Key.KeyState.KeyToggleState = ToggleState;
    Notify(Key);
    Queue.push_back(Key);
  }
  Polling = false;
}

bool TextInput::InputExhausted() {
  Poll();
  return Queue.empty() && Keys->Exhausted();
}

EFI_STATUS TextInput::Reset(BOOLEAN ExtendedVerification) {
  NotifyLevel Level;
  // Keys that arrived are dropped; what the source still holds has not been typed yet.
  Queue.clear();
  return EFI_SUCCESS;
}

EFI_STATUS TextInput::ReadKeyStrokeEx(EFI_KEY_DATA *KeyData) {
  if (!KeyData) return EFI_INVALID_PARAMETER;
  NotifyLevel Level;
  Poll();
  if (Queue.empty()) return EFI_NOT_READY;
  *KeyData = Queue.front();
  Queue.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS TextInput::ReadKeyStroke(EFI_INPUT_KEY *Key) {
  if (!Key) return EFI_INVALID_PARAMETER;
  EFI_KEY_DATA Data;
  EFI_STATUS Status = ReadKeyStrokeEx(&Data);
  if (Status != EFI_SUCCESS) return Status;
  Key->ScanCode = Data.Key.ScanCode;
  Key->UnicodeChar = PlainCharacter(Data);
  return EFI_SUCCESS;
}

EFI_STATUS TextInput::SetState(EFI_KEY_TOGGLE_STATE *KeyToggleState) {
  if (!KeyToggleState) return EFI_INVALID_PARAMETER;
  if (!(*KeyToggleState & EFI_TOGGLE_STATE_VALID)) return EFI_UNSUPPORTED;
  NotifyLevel Level;
  ToggleState = *KeyToggleState;
  return EFI_SUCCESS;
}

EFI_STATUS TextInput::RegisterKeyNotify(EFI_KEY_DATA *KeyData, EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle) {
  if (!KeyData || !Function || !NotifyHandle) return EFI_INVALID_PARAMETER;
  NotifyLevel Level;
  // The same key with the same function is one registration.
  for (const auto &Entry : Registrations) {
    const EFI_KEY_DATA &Known = Entry->Key;
    if (Entry->Function == Function && Known.Key.ScanCode == KeyData->Key.ScanCode &&
        Known.Key.UnicodeChar == KeyData->Key.UnicodeChar &&
        Known.KeyState.KeyShiftState == KeyData->KeyState.KeyShiftState &&
        Known.KeyState.KeyToggleState == KeyData->KeyState.KeyToggleState) {
      *NotifyHandle = Entry.get();
      return EFI_SUCCESS;
    }
  }
  Registrations.push_back(std::make_unique<Registration>(Registration{*KeyData, Function}));
  *NotifyHandle = Registrations.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS TextInput::UnregisterKeyNotify(VOID *NotificationHandle) {
  if (!NotificationHandle) return EFI_INVALID_PARAMETER;
  NotifyLevel Level;
  for (auto It = Registrations.begin(); It != Registrations.end(); ++It) {
    if (It->get() == NotificationHandle) {
      Registrations.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace host
