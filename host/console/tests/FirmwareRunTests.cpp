// A piped run of the firmware program: keys from standard input, plain text on standard output, and a
// clean end when the input runs out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct FirmwareOutput {
  std::string Stdout;
  int ExitCode = -1;
};

// Starts the firmware on Image with Input as its standard input and collects its standard output.
FirmwareOutput RunFirmware(const std::string &Image, const std::string &Input) {
  int In[2], Out[2];
  FirmwareOutput Result;
  if (pipe(In) != 0 || pipe(Out) != 0) return Result;
  pid_t Child = fork();
  if (Child == 0) {
    dup2(In[0], STDIN_FILENO);
    dup2(Out[1], STDOUT_FILENO);
    close(In[0]), close(In[1]), close(Out[0]), close(Out[1]);
    execl(CONSOLE_TEST_FIRMWARE, "firmware", Image.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(In[0]);
  close(Out[1]);
  // The input is small enough for the pipe; write it all, then end it.
  if (write(In[1], Input.data(), Input.size()) != static_cast<ssize_t>(Input.size())) ADD_FAILURE() << "short write";
  close(In[1]);
  char Buffer[4096];
  ssize_t Count;
  while ((Count = read(Out[0], Buffer, sizeof Buffer)) > 0) Result.Stdout.append(Buffer, static_cast<size_t>(Count));
  close(Out[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  Result.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Result;
}

TEST(FirmwareRun, PipedInputGivesCleanText) {
  FirmwareOutput R = RunFirmware("ConsoleEcho", "ver\r\nexit\r\n");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Stdout, "Echo> ver\n─ ver\nEcho> exit\n");
}

TEST(FirmwareRun, RunEndsCleanlyWhenInputRunsOut) {
  FirmwareOutput R = RunFirmware("ConsoleEcho", "one\ntwo");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Stdout, "Echo> one\n─ one\nEcho> two");
}

}  // namespace
