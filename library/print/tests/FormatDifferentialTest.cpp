// The subset the engine shares with the C library's snprintf, on random conversions and buffer sizes.
// Deliberate differences (upper-case "x", "X" as zero fill, "+"/blank on hexadecimal, blank on "u",
// blanks for a string precision beyond the text, ",") stay out of the generator; the table tests cover them.
#include "library/print/Print.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Generated {
  std::string Ours;
  std::string Reference;
};

// Flags, width and precision shared by both formats.
Generated Spec(std::mt19937_64 &Random, bool Signed, bool Text) {
  Generated Out;
  const char Flags[] = {'-', '+', ' ', '0'};
  for (char Flag : Flags) {
    if (Random() % 4 != 0) continue;
    if (!Signed && (Flag == '+' || Flag == ' ')) continue;
    if (Text && Flag != '-') continue;
    Out.Ours += Flag;
    Out.Reference += Flag;
  }
  if (Random() % 2) {
    std::string Width = std::to_string(1 + Random() % 24);
    Out.Ours += Width;
    Out.Reference += Width;
  }
  return Out;
}

std::string Precision(std::mt19937_64 &Random, UINTN Limit) {
  if (Random() % 3 != 0) return "";
  return "." + std::to_string(Random() % (Limit + 1));
}

UINT64 RandomValue(std::mt19937_64 &Random) {
  switch (Random() % 4) {
    case 0:
      return Random() % 10;
    case 1:
      return Random() % 100000;
    case 2:
      return static_cast<UINT64>(-static_cast<INT64>(Random() % 100000));
    default:
      return Random();
  }
}

TEST(FormatDifferential, IntegersMatchSnprintf) {
  std::mt19937_64 Random(1102);
  for (int Round = 0; Round < 40000; ++Round) {
    int Letter = Random() % 4;  // d u x X
    bool Long = Random() % 2;
    Generated F = Spec(Random, Letter == 0, false);
    std::string Prec = Precision(Random, 22);
    F.Ours = "<%" + F.Ours + Prec + (Long ? "l" : "") + "duxX"[Letter] + ">";
    // Our X is x with zero fill; both print upper-case digits.
    F.Reference = "<%" + std::string(Letter == 3 ? "0" : "") + F.Reference + Prec + (Long ? "ll" : "") +
                  (Letter == 0   ? "d"
                   : Letter == 1 ? "u"
                                 : "X") +
                  ">";

    UINT64 Value = RandomValue(Random);
    UINTN Size = 1 + Random() % 48;
    std::vector<CHAR8> Ours(Size, '#');
    std::vector<char> Reference(Size, '#');
    UINTN Count;
    if (Long) {
      Count = FormatAsciiToBuffer(Ours.data(), Size, RuntimeFormat(F.Ours.c_str()), Value);
      std::snprintf(Reference.data(), Size, F.Reference.c_str(), static_cast<unsigned long long>(Value));
    } else if (Letter == 0) {
      Count = FormatAsciiToBuffer(Ours.data(), Size, RuntimeFormat(F.Ours.c_str()), static_cast<INT32>(Value));
      std::snprintf(Reference.data(), Size, F.Reference.c_str(), static_cast<int>(Value));
    } else {
      Count = FormatAsciiToBuffer(Ours.data(), Size, RuntimeFormat(F.Ours.c_str()), static_cast<UINT32>(Value));
      std::snprintf(Reference.data(), Size, F.Reference.c_str(), static_cast<unsigned>(Value));
    }
    ASSERT_EQ(std::string(Ours.data()), std::string(Reference.data()))
        << F.Ours << " vs " << F.Reference << " value " << Value << " size " << Size;
    ASSERT_EQ(Count, std::string(Reference.data()).size());
  }
}

TEST(FormatDifferential, TextMatchesSnprintf) {
  std::mt19937_64 Random(1103);
  const char *Samples[] = {"", "a", "firmware", "0123456789abcdefghijklmnop", "with blank"};
  for (int Round = 0; Round < 20000; ++Round) {
    const char *Sample = Samples[Random() % 5];
    std::u16string Wide(Sample, Sample + std::strlen(Sample));
    int Letter = Random() % 3;  // a s c
    Generated F = Spec(Random, false, true);
    // The engine pads a precision beyond the text with blanks; the C library does not.
    std::string Prec = Letter == 2 ? "" : Precision(Random, std::strlen(Sample));
    F.Ours = "[%" + F.Ours + Prec + "asc"[Letter] + "]";
    F.Reference = "[%" + F.Reference + Prec + (Letter == 2 ? "c" : "s") + "]";

    UINTN Size = 1 + Random() % 40;
    std::vector<CHAR8> Ours(Size, '#');
    std::vector<char> Reference(Size, '#');
    char Character = static_cast<char>('!' + Random() % 90);
    if (Letter == 0) {
      FormatAsciiToBuffer(Ours.data(), Size, RuntimeFormat(F.Ours.c_str()), Sample);
    } else if (Letter == 1) {
      FormatAsciiToBuffer(Ours.data(), Size, RuntimeFormat(F.Ours.c_str()), Wide.c_str());
    } else {
      FormatAsciiToBuffer(Ours.data(), Size, RuntimeFormat(F.Ours.c_str()), Character);
    }
    if (Letter == 2) {
      std::snprintf(Reference.data(), Size, F.Reference.c_str(), Character);
    } else {
      std::snprintf(Reference.data(), Size, F.Reference.c_str(), Sample);
    }
    ASSERT_EQ(std::string(Ours.data()), std::string(Reference.data())) << F.Ours << " on '" << Sample << "'";
  }
}

}  // namespace
