// The trees the unit tests build over the substitute file system again and
// again, made in one place.
#pragma once

#include "fake_fs.h"

// /d holding a file a, a directory b with a file x, and a link l to /etc;
// everything owned by root, the account bob is 501.
inline void ExampleTree(FakeFileSystem& fs) {
  fs.accounts["bob"] = 501;
  fs.AddDir("/etc");
  fs.AddFile("/etc/passwd");
  fs.AddDir("/d");
  fs.AddFile("/d/a");
  fs.AddDir("/d/b");
  fs.AddFile("/d/b/x");
  fs.AddLink("/d/l", "/etc");
}

// The account bob (501) owns its home /home/u, the directory mine in it and
// its links there: own -> mine, app -> /etc (root's), via -> app. Root owns
// /etc with sub, /var with target/sub, its link /var/l -> target and its
// link /var/via -> /home/u/app.
inline void HomeWithLinks(FakeFileSystem& fs) {
  fs.accounts["bob"] = 501;
  fs.AddDir("/etc");
  fs.AddDir("/etc/sub");
  fs.AddDir("/var");
  fs.AddDir("/var/target");
  fs.AddDir("/var/target/sub");
  fs.AddLink("/var/l", "target");
  fs.AddDir("/home");
  fs.AddDir("/home/u", 501);
  fs.AddDir("/home/u/mine", 501);
  fs.AddLink("/home/u/own", "mine", 501);
  fs.AddLink("/home/u/app", "/etc", 501);
  fs.AddLink("/home/u/via", "app", 501);
  fs.AddLink("/var/via", "/home/u/app");
}
