#include "core/failure.h"

#include "platform/errors.h"

Failure Failure::Wrap(std::string prefix, Failure inner) {
  std::string text = prefix + inner.Text();
  return MessageFailure{std::move(text),
                        std::make_shared<const Failure>(std::move(inner))};
}

std::string Failure::Text() const {
  if (const MessageFailure* m = AsMessage()) return m->Message;
  if (const PathFailure* p = AsPath()) return p->Op + " " + p->Path + ": " + ErrnoText(p->Err);
  return ErrnoText(AsErrno()->Err);
}

std::string ErrnoText(int err) {
  std::string text = platform::ErrorDescription(err);
  if (text.empty()) return "errno " + std::to_string(err);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}
