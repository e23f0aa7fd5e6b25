#include "commands/registry.h"

std::vector<Command> RegisteredCommands() {
  return {
  };
}
