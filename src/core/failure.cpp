#include "core/failure.h"

#include "platform/platform.h"

Failure Failure::Wrap(std::string prefix, Failure inner) {
  std::string text = prefix + inner.Text();
  return MessageFailure{std::move(text),
                        std::make_shared<const Failure>(std::move(inner))};
}

std::string Failure::Text() const {
  if (const MessageFailure* m = AsMessage()) return m->Message;
  if (const PathFailure* p = AsPath()) return OpText(p->Op) + (" " + p->Path) + ": " + ErrnoText(p->Err);
  return ErrnoText(AsErrno()->Err);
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
  return "";
}

std::string ErrnoText(int err) {
  std::string text = platform::ErrorDescription(err);
  if (text.empty()) return "errno " + std::to_string(err);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}
