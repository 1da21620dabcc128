// Simple text input and input-ex on one console-in handle: a queue of arrived keys fed by a key source,
// key notifications, and the two key events.
#pragma once
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

// Where keys come from: a terminal, a pipe, or a test's script.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Appends the keys that arrived since the last call. QueueEmpty tells whether every key that arrived
  // earlier has been read: a source that plays typed-ahead input hands over one key at a time, only then.
  virtual void Poll(std::vector<EFI_KEY_DATA> &Keys, bool QueueEmpty) = 0;
  // True when no key will ever arrive again.
  virtual bool Exhausted() const = 0;
  // The descriptor whose readiness means a key may have come, while one can come from it; -1 otherwise.
  virtual int Descriptor() const { return -1; }
};

class TextInput;
struct TextInputInterface {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
  TextInput *Owner;
};
struct TextInputExInterface {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL Protocol;
  TextInput *Owner;
};

class TextInput {
 public:
  explicit TextInput(std::unique_ptr<KeySource> Source);
  ~TextInput();
  TextInput(const TextInput &) = delete;
  TextInput &operator=(const TextInput &) = delete;

  // Creates the key events (and, with PollIntervalMs, a timer that polls the source so that key
  // notifications run while nobody reads keys). Needs boot services.
  EFI_STATUS Start(UINT32 PollIntervalMs);
  // Closes the events again.
  void Stop();

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Protocol() { return &Simple.Protocol; }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ProtocolEx() { return &Extended.Protocol; }
  KeySource *Source() { return Keys.get(); }

  // Takes in what the source has; notifications of matching registrations run for each key as it arrives.
  void Poll();
  // No key is queued and none will come.
  bool InputExhausted();
  size_t QueuedKeys() const { return Queue.size(); }

  EFI_STATUS Reset(BOOLEAN ExtendedVerification);
  EFI_STATUS ReadKeyStroke(EFI_INPUT_KEY *Key);
  EFI_STATUS ReadKeyStrokeEx(EFI_KEY_DATA *KeyData);
  EFI_STATUS SetState(EFI_KEY_TOGGLE_STATE *KeyToggleState);
  EFI_STATUS RegisterKeyNotify(EFI_KEY_DATA *KeyData, EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle);
  EFI_STATUS UnregisterKeyNotify(VOID *NotificationHandle);

  static void OnWaitForKey(EFI_EVENT Event, VOID *Context);
  static void OnPollTimer(EFI_EVENT Event, VOID *Context);

 private:
  struct Registration {
    EFI_KEY_DATA Key;
    EFI_KEY_NOTIFY_FUNCTION Function;
  };
  void Notify(const EFI_KEY_DATA &Key);

  TextInputInterface Simple{};
  TextInputExInterface Extended{};
  std::unique_ptr<KeySource> Keys;
  std::deque<EFI_KEY_DATA> Queue;
  std::list<std::unique_ptr<Registration>> Registrations;
  EFI_KEY_TOGGLE_STATE ToggleState = 0;
  bool Polling = false;
  EFI_EVENT PollTimer = nullptr;
  int Watched = -1;  // the source's descriptor, watched so that a wait for a key sleeps until one comes
};

// The character ReadKeyStroke reports for a key: a Ctrl-letter becomes its control character.
CHAR16 PlainCharacter(const EFI_KEY_DATA &Key);
// Whether a key that arrived matches a registered one: same scan code, same character (a Ctrl-letter
// also matches its control character), and the same shift and toggle states where the registration
// marks them valid.
bool KeyMatchesRegistration(const EFI_KEY_DATA &Key, const EFI_KEY_DATA &Registered);

}  // namespace host
