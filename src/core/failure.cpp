/*
 * Moves a wrapped failure into shared storage, so copies of the wrapper share it, and maps path
 * operations to their fixed texts.
 */
#include "core/failure.h"

Failure Failure::Wrap(std::string prefix, Failure inner) {
  return MessageFailure{std::move(prefix), std::make_shared<const Failure>(std::move(inner))};
}

const char* OpText(PathOp op) {
  switch (op) {
    case PathOp::Chown: return "chown";
    case PathOp::Lstat: return "lstat";
    case PathOp::Open: return "open";
    case PathOp::Fcntl: return "fcntl";
    case PathOp::Fdopendir: return "fdopendir";
    case PathOp::Readdir: return "readdir";
    case PathOp::Mkdir: return "mkdir";
  }
  // Reached only for a value outside the enumerators.
  return "";
}
