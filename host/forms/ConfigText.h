// Configuration strings as the browser writes and reads them: the <ConfigHdr> of a buffer store, block
// requests, and the OFFSET/WIDTH/VALUE blocks of a <ConfigResp> (with or without a header in front).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host::forms {

// "GUID=<32 hex digits of the bytes in memory order>&NAME=<4 hex digits per character>&PATH=<2 per byte>",
// lower-case digits. Path may be null (nothing after "PATH=").
std::u16string ConfigHeader(const EFI_GUID &Guid, const std::u16string &Name, const EFI_DEVICE_PATH_PROTOCOL *Path);
// "&OFFSET=<hex>&WIDTH=<hex>" appended to a header: a request for Width bytes at Offset.
std::u16string BlockRequest(const std::u16string &Header, UINTN Offset, UINTN Width);
// "OFFSET=<hex>&WIDTH=<hex>&VALUE=<hex>" of Size bytes at Offset (the bytes as one little-endian number,
// most significant digit first).
std::u16string BlockText(const UINT8 *Block, UINTN Offset, UINTN Size);

struct ConfigBlock {
  UINTN Offset;
  std::vector<UINT8> Bytes;
};
// The blocks of a response or of browser data. A leading header (GUID=...&NAME=...&PATH=...) is skipped;
// reading stops at a second header or an "&ALTCFG=" section. nullopt when the text is malformed (a
// missing or odd field, a value whose length is not twice its width, a non-hex digit).
std::optional<std::vector<ConfigBlock>> ReadConfigBlocks(const std::u16string &Text);
// True when Text begins with the given header's GUID and NAME sections.
bool HeaderNamesStore(const std::u16string &Text, const EFI_GUID &Guid, const std::u16string &Name);

}  // namespace host::forms
