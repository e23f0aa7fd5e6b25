// Cutting a path text into its elements: what stands between separators,
// a run of separators counting as one, as the system reads a path. The one
// splitter of the path code (cleanPath, DirLevels, makeDirTree and the
// resolver's PathResolver::Walk).
#pragma once

#include <cstddef>
#include <string_view>

struct PathElement {
  size_t Begin = 0;  // the element is the bytes [Begin, End) of the text
  size_t End = 0;
  bool Trailing = false;  // separators follow it
  bool Last = false;      // nothing but separators follows it
};

// The elements of `text` in order; leading separators give none of their
// own, and a text of separators only has no element.
class PathElements {
 public:
  explicit PathElements(std::string_view text) : text_(text) { SkipSeparators(); }

  // The next element, or false when there is none left.
  bool Next(PathElement* element) {
    if (at_ == text_.size()) return false;
    size_t end = text_.find('/', at_);
    if (end == std::string_view::npos) end = text_.size();
    element->Begin = at_;
    element->End = end;
    at_ = end;
    SkipSeparators();
    element->Trailing = at_ > end;
    element->Last = at_ == text_.size();
    return true;
  }

  std::string_view Text(const PathElement& element) const {
    return text_.substr(element.Begin, element.End - element.Begin);
  }

 private:
  void SkipSeparators() {
    while (at_ < text_.size() && text_[at_] == '/') ++at_;
  }

  std::string_view text_;
  size_t at_ = 0;
};
