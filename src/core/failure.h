// Failure: the value every fallible operation returns beside its result.
//
// Three kinds: a message (possibly wrapping another failure), a failing
// file-system operation on a path, or a bare system error number. Failures are
// plain values; the one exception the tool meets is std::bad_alloc when memory
// runs out, which src/main.cpp answers with a document of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

class Failure;

// A wrapping one keeps its prefix as the message. The tool never shows the
// text of the whole; the tests make it (tests/failure_text.h).
struct MessageFailure {
  std::string Message;
  std::shared_ptr<const Failure> Wrapped;  // null unless built by wrapping
};

// The operation a path failure names. The document carries its text
// (OpText), never a number: callers match "chown", "open" and the rest.
enum class PathOp : uint8_t {
  Chown,      // "chown"
  Lstat,      // "lstat": examining an entry of the walk
  Open,       // "open": opening a directory to list it
  Fcntl,      // "fcntl": a second descriptor for the directory stream
  Fdopendir,  // "fdopendir"
  Readdir,    // "readdir"
  Mkdir,      // "mkdir"
};

// "chown", "lstat", "open", "fcntl", "fdopendir", "readdir", "mkdir".
const char* OpText(PathOp op);

struct PathFailure {
  PathOp Op;
  std::string Path;
  int Err;
};

struct ErrnoFailure {
  int Err;
};

class Failure {
 public:
  Failure(MessageFailure f) : v_(std::move(f)) {}
  Failure(PathFailure f) : v_(std::move(f)) {}
  Failure(ErrnoFailure f) : v_(f) {}

  static Failure Message(std::string message) {
    return MessageFailure{std::move(message), nullptr};
  }
  // A message failure that reads "<prefix><inner's text>".
  static Failure Wrap(std::string prefix, Failure inner);
  static Failure Path(PathOp op, std::string path, int err) {
    return PathFailure{op, std::move(path), err};
  }
  static Failure Errno(int err) { return ErrnoFailure{err}; }

  const MessageFailure* AsMessage() const { return std::get_if<MessageFailure>(&v_); }
  const PathFailure* AsPath() const { return std::get_if<PathFailure>(&v_); }
  const ErrnoFailure* AsErrno() const { return std::get_if<ErrnoFailure>(&v_); }

 private:
  std::variant<MessageFailure, PathFailure, ErrnoFailure> v_;
};

// The outcome of an operation with no result: a failure, or none on success,
// so that `if (MaybeFailure failed = op())` reads as it behaves.
using MaybeFailure = std::optional<Failure>;

// The outcome of an operation with a result: either the value or a failure.
template <typename T>
class Fallible {
 public:
  Fallible(T value) : v_(std::move(value)) {}
  Fallible(Failure failure) : v_(std::move(failure)) {}

  bool ok() const { return std::get_if<T>(&v_) != nullptr; }
  const T& operator*() const { return *std::get_if<T>(&v_); }
  T& operator*() { return *std::get_if<T>(&v_); }
  const T* operator->() const { return std::get_if<T>(&v_); }
  // Only meaningful when !ok().
  const Failure& failure() const { return *std::get_if<Failure>(&v_); }

 private:
  std::variant<T, Failure> v_;
};
