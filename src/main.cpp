// fsops: runs one file-system chore and prints one JSON document.
#include <string>
#include <vector>

#include "commands/registry.h"
#include "commands/root.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // A write to a pipe nobody reads fails instead of ending the process, so
  // that the exit status still tells what happened.
  platform::IgnoreBrokenPipe();
  Args args(argv, argv + argc);
  Command root = CreateRootCommand(RegisteredCommands());
  std::string text = root.Run(args).String();
  text += '\n';
  // A caller that got no document must not be told the run succeeded.
  return platform::WriteAll(platform::kStdout, text) ? 0 : 1;
}
