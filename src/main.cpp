// fsops: runs one file-system chore and prints one JSON document.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "commands/root.h"
#include "core/output.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

// Put aside at the start and given back when an allocation fails, so that
// the exception telling it can still be made when the system had nothing to
// spare even for the C++ runtime's own emergency store.
void* reserve = nullptr;
constexpr size_t kReserveBytes = 65536;
Format failure_format = FormatJSON;

// Nothing of the document being built has been written yet (writing needs no
// memory), and this one needs none: what a run that ran out of memory, or
// could not begin, answers.
int WriteMessageFailureDocument() {
  return platform::WriteAll(platform::kStdout, MessageFailureDocument(failure_format)) ? 0 : 1;
}

void OnOutOfMemory() {
  // Without the reserve the exception itself could not be made: end here.
  if (reserve == nullptr) platform::Exit(WriteMessageFailureDocument());
  std::free(reserve);
  reserve = nullptr;
  throw std::bad_alloc();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is read: nobody but root may signal a run as root.
  platform::IgnoreTerminalStops();
  const int ids_error = platform::AdoptEffectiveUserId();
  failure_format = AsksPrettyOutput(argc, argv) ? FormatPrettyJSON : FormatJSON;
  if (ids_error != 0) return WriteMessageFailureDocument();
  platform::NeverMaterializeDatalessFiles();
  // A write to a pipe nobody reads fails instead of ending the process, so
  // that the exit status still tells what happened.
  platform::IgnoreBrokenPipe();
  reserve = std::malloc(kReserveBytes);
  std::set_new_handler(OnOutOfMemory);
  std::string text;
  try {
    Args args(argv, argv + argc);
    platform::System system{platform::SystemFileSystem(), platform::SystemDisks()};
    Command root = CreateRootCommand(RegisteredCommands(system));
    text = root.Run(args).String();
    text += '\n';
  } catch (const std::bad_alloc&) {
    return WriteMessageFailureDocument();
  }
  std::free(reserve);
  reserve = nullptr;
  // A caller that got no document must not be told the run succeeded.
  return platform::WriteAll(platform::kStdout, text) ? 0 : 1;
}
