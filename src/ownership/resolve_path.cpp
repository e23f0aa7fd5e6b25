#include "ownership/resolve_path.h"

#include <cerrno>
#include <utility>

#include "ownership/path_elements.h"

int PathResolver::Open(int at, const std::string& name, OpenFd* fd, platform::FileInfo* info) {
  for (;;) {
    int opened = -1;
    int err = fs_.OpenEntry(at, name, &opened, info);
    if (err == 0) *fd = OpenFd(fs_, opened);
    // Short of descriptors, the level furthest from the current one is
    // given up: a ".." back to it is then untrusted, as beyond kHeldLevels.
    if ((err != EMFILE && err != ENFILE) || stack_.size() < 2) return err;
    GiveUpFirstLevel();
  }
}

int PathResolver::Start(const std::string& path) {
  stack_.clear();
  reached_.reset();
  const bool absolute = !path.empty() && path[0] == '/';
  OpenFd fd;
  platform::FileInfo info;
  int err = Open(platform::kAtCwd, absolute ? "/" : ".", &fd, &info);
  if (err != 0) return err;
  // The working directory may lie on a descriptor file system; / does not,
  // but either may lie on a volume that does not vouch. The working
  // directory is the caller's word, as the path is.
  bool vouched = false;
  if ((err = AskVolume(fd, &vouched)) != 0) return err;
  PushKnown(std::move(fd), info, vouched, Writers());
  return 0;
}

void PathResolver::Push(OpenFd fd, const platform::FileInfo& info, bool vouched) {
  // The deepest levels are the ones a ".." returns to first; one given up
  // can no longer be told from a directory that reuses its inode number.
  if (stack_.size() == kHeldLevels) GiveUpFirstLevel();
  const int number = fd.Get();
  stack_.push_back(Level{std::move(fd), number, info, vouched, false, Writers(), false, AccessEntries()});
}

void PathResolver::PushKnown(OpenFd fd, const platform::FileInfo& info, bool vouched, Writers placers) {
  Push(std::move(fd), info, vouched);
  stack_.back().placers_known = true;
  stack_.back().placers = std::move(placers);
}

// The level above keeps its record when the first is closed.
void PathResolver::GiveUpFirstLevel() {
  if (stack_.size() > 1) PlacersOf(1);
  stack_.erase(stack_.begin());
}

// Who could have put the level `level` deep where the path meets it: whoever
// could have put each level above it there, and whoever may put it in the
// one above. What cannot be read counts as anyone.
const Writers& PathResolver::PlacersOf(size_t level) {
  size_t known = level;
  while (known > 0 && !stack_[known].placers_known) --known;
  if (!stack_[known].placers_known) {  // the first level always is; should it not be, nobody checked
    stack_[known].placers = Anyone();
    stack_[known].placers_known = true;
  }
  for (size_t i = known + 1; i <= level; ++i) {
    Level& above = stack_[i - 1];
    Level& l = stack_[i];
    Writers movers;
    const AccessEntries* list = nullptr;
    l.placers = above.placers.Everyone || ListOf(l, &list) != 0 || MoversOf(above, l.fd, list, &movers) != 0
                    ? Anyone()
                    : WhoCouldHavePlaced(above.placers, movers);
    l.placers_known = true;
  }
  return stack_[level].placers;
}

bool PathResolver::MadeHere(const platform::FileInfo& info) const {
  for (const auto& m : made_) {
    if (m.first == info.Dev && m.second == info.Ino) return true;
  }
  return false;
}

// Whether the volume of `entry` vouches for its owners; a volume whose
// entries stand for descriptors is refused.
int PathResolver::AskVolume(const OpenFd& entry, bool* vouched) {
  *vouched = false;
  bool descriptors = true;  // what cannot be asked is refused
  if (entry.IsOpen()) {
    platform::VolumeFacts volume;
    int err = fs_.Volume(entry.Get(), &volume);
    if (err != 0) return err;
    descriptors = HoldsDescriptorNodes(system_, volume);
    *vouched = VolumeVouches(system_, volume);
  }
  if (!descriptors) return 0;
  // Its entries stand for open objects, whatever their names and
  // examinations say: opening one may reach one of this process's own.
  untrusted_ = true;
  return EPERM;
}

int PathResolver::Step(const std::string& name, StepFlags flags, bool* was_link) {
  *was_link = false;
  if (reached_) return ENOTDIR;
  if (name == ".") return 0;
  if (name == "..") return DotDot();
  OpenFd entry;
  platform::FileInfo info;
  int err = Open(HereFd(), name, &entry, &info);
  if (err != 0) return err;
  // Another file system begins here; inside one, every entry is on it.
  bool vouched = stack_.back().vouched;
  if (info.Dev != Here().Dev && (err = AskVolume(entry, &vouched)) != 0) return err;
  *was_link = info.IsLink;
  if (info.IsLink && (flags & kFollowLink) != 0) return FollowLink(std::move(entry), info, name, flags);
  if ((flags & kMustBeDir) != 0 && !info.IsDir) return ENOTDIR;
  if (info.IsDevice && !vouched) {
    // Who may use what it stands for is its owner's, and nothing vouches
    // for that owner.
    untrusted_ = true;
    return EPERM;
  }
  if (info.IsDir) {
    Push(std::move(entry), info, vouched);
  } else {
    reached_.reset(new Other{std::move(entry), info, name});
  }
  return 0;
}

// A ".." leads back to the directory the one it leaves was entered from,
// or the way is untrusted: whoever may write a directory on the way could
// have moved the one below it elsewhere, and its ".." with it.
int PathResolver::DotDot() {
  OpenFd up;
  platform::FileInfo info;
  int err = Open(HereFd(), "..", &up, &info);
  if (err != 0) return err;
  if (SameObject(info, Here())) return 0;  // the root, its own ".."
  if (stack_.size() < 2 || !SameObject(info, stack_[stack_.size() - 2].info)) {
    // Above the first directory of a relative path, back into a level
    // given up, or somewhere else than it came from: nothing below is known.
    untrusted_ = true;
    bool vouched = false;
    if ((err = AskVolume(up, &vouched)) != 0) return err;
    stack_.clear();
    PushKnown(std::move(up), info, vouched, Anyone());
    return 0;
  }
  // The ".." of a directory another put here is that one's way back: where
  // root laid a link, it leads elsewhere than the path meant. It is trusted
  // only back in a directory of the one's own, and so is every later one.
  // The level below keeps its own record.
  const DotDotVerdict verdict = DotDotFromPlacedLevel(PlacersOf(stack_.size() - 1), info, MadeHere(Here()));
  if (!verdict.Trusted) untrusted_ = true;
  if (verdict.Binds.Bound && !binding_.Bound) binding_ = verdict.Binds;
  stack_.pop_back();
  if (!DotDotKeepsBinding(binding_, info, MadeHere(info))) untrusted_ = true;
  return 0;
}

// Who besides root could have put the entry open at `entry` where it
// stands in the directory level `dir`: whoever may write the directory, or
// remove the entry by a right of its own; anyone, on a volume that does not
// vouch for the owners and modes that say so. `entry_list`: the entry's
// list when read already.
int PathResolver::MoversOf(Level& dir, int entry, const AccessEntries* entry_list, Writers* movers) {
  if (!dir.vouched) {
    *movers = Anyone();
    return 0;
  }
  const AccessEntries* dir_list = nullptr;
  int err = ListOf(dir, &dir_list);
  AccessEntries read;
  if (err == 0 && !entry_list) {
    err = fs_.AccessList(entry, &read);
    entry_list = &read;
  }
  if (err == 0) *movers = WhoMayMove(WhoMayWrite(dir.info, *dir_list), *entry_list);
  return err;
}

int PathResolver::ListOf(Level& level, const AccessEntries** list) {
  if (!level.list_read) {
    const int err = fs_.AccessList(level.fd, &level.list);
    if (err != 0) return err;
    level.list_read = true;
  }
  *list = &level.list;
  return 0;
}


// The text continues from the link's directory, or from / when absolute;
// should it fail, the resolution stands where it stood.
int PathResolver::WalkLinkText(const std::string& text, StepFlags flags) {
  std::vector<Level> saved = std::move(stack_);
  stack_.clear();
  for (const Level& l : saved) {
    stack_.push_back(Level{OpenFd(), l.fd, l.info, l.vouched, l.placers_known, l.placers, l.list_read, l.list});
  }
  const DotDotBinding outer = binding_;
  int err = 0;
  if (text[0] == '/') {
    OpenFd root;
    platform::FileInfo root_info;
    bool vouched = false;
    if ((err = Open(platform::kAtCwd, "/", &root, &root_info)) == 0 && (err = AskVolume(root, &vouched)) == 0) {
      stack_.clear();
      PushKnown(std::move(root), root_info, vouched, Writers());
    }
  }
  // The link's own text is its owner's way to its target: only links inside
  // it bind the ".." steps that follow them there.
  binding_ = DotDotBinding();
  bool ignored = false;
  if (err == 0) err = Walk(text, kFollowLink | (flags & kMustBeDir), &ignored);
  if (err != 0) {
    stack_ = std::move(saved);  // what the text opened closes
    reached_.reset();
    binding_ = outer;
    return err;
  }
  // The levels from before the link that the text still stands on are
  // held by it now; the others close with `saved`.
  for (Level& l : stack_) {
    if (l.owned.IsOpen()) continue;
    for (Level& before : saved) {
      if (before.fd == l.fd && before.owned.IsOpen()) l.owned = std::move(before.owned);
    }
  }
  if (!binding_.Bound) binding_ = outer;
  return 0;
}

int PathResolver::FollowLink(OpenFd link, const platform::FileInfo& info, const std::string& name, StepFlags flags) {
  if (++links_ > system_.MaxLinks) return ELOOP;
  Writers movers;
  int err = MoversOf(stack_.back(), link.Get(), nullptr, &movers);
  if (err != 0) return err;
  const Writers placers = WhoCouldHavePlaced(PlacersOf(stack_.size() - 1), movers);
  std::string text;
  err = fs_.ReadLink(link.Get(), HereFd(), name, &text);
  if (err != 0) return err;
  link.Reset();
  if (text.empty()) return ENOENT;
  if ((err = WalkLinkText(text, flags)) != 0) return err;
  const platform::FileInfo& target = Reached();
  if (!LinkIsTrusted(info, placers, target)) untrusted_ = true;
  // Where ".." leads from the target was chosen with the link: a later ".."
  // that leaves where it binds reaches what its setter chose to steer the
  // tool to, not what the path names.
  const DotDotBinding bound = BindingOfLink(info, placers, target);
  if (bound.Bound) binding_ = bound;
  return 0;
}

int PathResolver::Walk(const std::string& text, StepFlags last, bool* last_is_link) {
  *last_is_link = false;
  PathElements elements(text);
  PathElement element;
  while (elements.Next(&element)) {
    const StepFlags flags = !element.Last || element.Trailing ? kFollowLink | kMustBeDir : last;
    bool was_link = false;
    int err = Step(std::string(elements.Text(element)), flags, &was_link);
    if (err != 0) return err;
    if (element.Last) *last_is_link = was_link && !element.Trailing;
  }
  return 0;
}

void PathResolver::Take(ExaminedEntry* out) {
  Level& here = stack_.back();
  if (reached_) {
    out->Fd = std::move(reached_->fd);
    out->Info = reached_->info;
    out->Dir = std::move(here.owned);
    out->Name = reached_->name;
  } else {
    out->Fd = std::move(here.owned);
    out->Info = here.info;
    out->Dir = OpenFd();
    out->Name.clear();
  }
  reached_.reset();
  stack_.clear();
}

int ResolvePath(platform::FileSystem& fs, const std::string& path, bool follow_last, ResolvedPath* out) {
  if (path.empty()) return ENOENT;
  if (path.size() >= fs.constants().PathMax) return ENAMETOOLONG;
  PathResolver resolver(fs);
  int err = resolver.Start(path);
  if (err == 0) err = resolver.Walk(path, follow_last ? kFollowLink : kEntryItself, &out->LastIsLink);
  out->Untrusted = resolver.Untrusted();
  if (err == 0) resolver.Take(&out->Entry);
  return err;
}
