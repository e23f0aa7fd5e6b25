// A file system that hands every operation to another: the base of the
// tests' volumes that change a few answers of the system's own and leave
// the rest as they are (whole_second_volume.h, stepped_volume.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ownership/trust_rules.h"
#include "platform/fs.h"

class ForwardingFileSystem : public platform::FileSystem {
 public:
  explicit ForwardingFileSystem(platform::FileSystem& fs) : fs_(fs) {}

  platform::SystemConstants constants() const override { return fs_.constants(); }
  int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) override {
    return fs_.OpenDirectory(at, name, nofollow, fd);
  }
  int OpenEntry(int at, const std::string& name, int* fd, platform::FileInfo* info) override {
    return fs_.OpenEntry(at, name, fd, info);
  }
  int OpenListed(int at, const std::string& name, int* fd) override { return fs_.OpenListed(at, name, fd); }
  int Fstat(int fd, platform::FileInfo* info) override { return fs_.Fstat(fd, info); }
  int StatAt(int at, const std::string& name, platform::FileInfo* info) override {
    return fs_.StatAt(at, name, info);
  }
  int ReadLink(int fd, int at, const std::string& name, std::string* target) override {
    return fs_.ReadLink(fd, at, name, target);
  }
  int Volume(int fd, platform::VolumeFacts* facts) override { return fs_.Volume(fd, facts); }
  int AccessList(int fd, std::vector<platform::AccessEntry>* entries) override { return fs_.AccessList(fd, entries); }
  int StatusAndAccessList(int fd, platform::FileInfo* info, std::vector<platform::AccessEntry>* entries) override {
    return fs_.StatusAndAccessList(fd, info, entries);
  }
  int MkdirAt(int at, const std::string& name, uint32_t mode) override { return fs_.MkdirAt(at, name, mode); }
  void Creator(uint32_t* uid, uint32_t* mask) override { fs_.Creator(uid, mask); }
  int IsEmptyDirectory(int fd, bool* empty) override { return fs_.IsEmptyDirectory(fd, empty); }
  int ChownFd(int fd, uint32_t uid, uint32_t gid) override { return fs_.ChownFd(fd, uid, gid); }
  int Settle(int dir) override { return fs_.Settle(dir); }
  uint64_t Now() override { return fs_.Now(); }
  void Sleep(uint64_t ns) override { fs_.Sleep(ns); }
  int DirectoryNames(int fd, uint64_t* names) override { return fs_.DirectoryNames(fd, names); }
  int WatchLinks(int fd, int* watch) override { return fs_.WatchLinks(fd, watch); }
  int LinksChanged(int watch, bool* changed) override { return fs_.LinksChanged(watch, changed); }
  void Unwatch(int watch) override { fs_.Unwatch(watch); }
  int OpenStream(int fd, std::unique_ptr<platform::DirStream>* stream, PathOp* failed_op) override {
    return fs_.OpenStream(fd, stream, failed_op);
  }
  void Close(int fd) override { fs_.Close(fd); }
  void CloseAll(int* fds, size_t n) override { fs_.CloseAll(fds, n); }
  int GetPwnam(const std::string& name, char* buffer, size_t size, bool* found, uint32_t* uid) override {
    return fs_.GetPwnam(name, buffer, size, found, uid);
  }

 protected:
  // The system's constants with the kind of system changed: a volume whose
  // watch is not ordered with the settle is a Mac's to the rule book.
  platform::SystemConstants ConstantsOf(platform::SystemKind kind) const {
    platform::SystemConstants c = fs_.constants();
    c.Kind = kind;
    return c;
  }
  // The facts of the system's volume holding `fd` in a Mac's terms: HFS+
  // (whole seconds) or APFS, local, keeping owners where the system's
  // volume does; devfs where it holds descriptor nodes.
  int MacVolume(int fd, bool whole_seconds, platform::VolumeFacts* facts) {
    platform::VolumeFacts system;
    if (int err = fs_.Volume(fd, &system)) return err;
    const platform::SystemConstants rules = fs_.constants();
    *facts = system;
    facts->TypeName = HoldsDescriptorNodes(rules, system) ? "devfs" : whole_seconds ? "hfs" : "apfs";
    facts->Flags =
        platform::kMacosMountLocal | (KeepsOwners(rules, system) ? 0 : platform::kMacosMountIgnoreOwnership);
    // An account's image or drive as a Mac tells it: mounted by someone
    // other than root (macOS's unknown account).
    if (rules.Kind == platform::SystemKind::Linux && !VolumeVouches(rules, system)) facts->Owner = 99;
    return 0;
  }

  platform::FileSystem& fs_;
};
