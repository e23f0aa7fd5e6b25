#include "core/failure.h"

Failure Failure::Wrap(std::string prefix, Failure inner) {
  return MessageFailure{std::move(prefix), std::make_shared<const Failure>(std::move(inner))};
}
