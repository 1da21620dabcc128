// Test support: every global variable of the host store, decoded by the independent Python decoder
// (decode_load_options.py, written from the UEFI layouts and zlib's CRC-32), so that what our code wrote
// is read back by code that shares nothing with it.
#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "host/runtime/Runtime.h"

namespace load_option_decoder {

inline std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

// Decoded line of each global variable, by name ("Boot0001" -> "Boot0001 var=7 attr=0x1 ...").
inline std::map<std::string, std::string> DecodeStore() {
  std::filesystem::path Dump = std::filesystem::temp_directory_path() /
                               ("load-options-" + std::to_string(static_cast<long>(::getpid())) + ".dump");
  {
    std::ofstream Out(Dump);
    for (const host::runtime::Variable &Var : host::runtime::SnapshotVariables()) {
      std::string Name(Var.Name.begin(), Var.Name.end());
      char Attr[16];
      std::snprintf(Attr, sizeof(Attr), "%x", Var.Attributes);
      Out << Name << " " << GuidText(Var.Guid) << " " << Attr << " ";
      for (UINT8 Byte : Var.Data) {
        char Hex[3];
        std::snprintf(Hex, sizeof(Hex), "%02x", Byte);
        Out << Hex;
      }
      Out << "\n";
    }
  }
  std::string Command = std::string(PYTHON3_EXECUTABLE) + " " + EFI_SOURCE_DIR +
                        "/setup/menu/tests/decode_load_options.py " + Dump.string();
  std::map<std::string, std::string> Lines;
  FILE *Pipe = ::popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Lines;
  char Buffer[8192];
  while (std::fgets(Buffer, sizeof(Buffer), Pipe) != nullptr) {
    std::string Line(Buffer);
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
    Lines[Line.substr(0, Line.find(' '))] = Line;
  }
  int Exit = ::pclose(Pipe);
  std::filesystem::remove(Dump);
  if (Exit != 0) Lines["<decoder>"] = "exit " + std::to_string(Exit);
  return Lines;
}

// One variable's decoded line, or "<absent>".
inline std::string Decoded(const std::map<std::string, std::string> &Lines, const std::string &Name) {
  auto Found = Lines.find(Name);
  return Found == Lines.end() ? "<absent>" : Found->second;
}

}  // namespace load_option_decoder
