/*
 * Builds the text recursively, outermost message first; a failure that is neither a message nor a
 * path is shown by its error number alone.
 */
#include "failure_text.h"

#include "platform/errors.h"

namespace {

std::string ErrnoText(int err) {
  std::string text = platform::ErrorDescription(err);
  if (text.empty()) return "errno " + std::to_string(err);
  // Only the first letter is lowered; capitals further in stay.
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string FailureText(const Failure& failure) {
  if (const MessageFailure* m = failure.AsMessage()) {
    return m->Wrapped ? m->Message + FailureText(*m->Wrapped) : m->Message;
  }
  if (const PathFailure* p = failure.AsPath()) return OpText(p->Op) + (" " + p->Path) + ": " + ErrnoText(p->Err);
  return ErrnoText(failure.AsErrno()->Err);
}
