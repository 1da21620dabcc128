// Runs a program of the build machine (a real decoder the tests compare with) and returns its standard
// output; *Code gets its exit status (-1 when it could not be started or did not exit).
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace host_command {

inline std::string Capture(const std::string &Command, int *Code) {
  std::string Out;
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    *Code = -1;
    return Out;
  }
  char Buffer[4096];
  size_t Read = 0;
  while ((Read = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Out.append(Buffer, Read);
  int Status = pclose(Pipe);
  *Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Out;
}

}  // namespace host_command
