#include "commands/parse_options.h"

#include <string>

#include "platform/process.h"

void ParseOptionsOrExit(FlagSet& options, const Args& args) {
  ParseOutcome outcome = options.TryParse(args);
  if (outcome.Result == ParseOutcome::kOk) return;
  std::string text;
  if (outcome.Result == ParseOutcome::kError) text = outcome.Message + "\n";
  text += options.Usage();
  // Nothing useful can be done if standard error is gone; the status says it.
  platform::WriteAll(platform::kStderr, text);
  platform::Exit(outcome.Result == ParseOutcome::kHelp ? 0 : 2);
}
