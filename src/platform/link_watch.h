// Notification of a change in a file's link count, used by the ownership
// walk's hard-link check: a watch armed on an open entry, then asked whether
// the system has delivered a link or unlink of that file since. Written once
// per system (link_watch_linux.cpp, link_watch_macos.cpp); the process keeps
// one notification queue for the whole run and drains it on each question.
#pragma once

namespace platform {

// Arms a watch on the file open at `fd`: 0 with `*watch` set, or an error
// number. Only the file is watched, never its directory.
int SystemWatchLinks(int fd, int* watch);
// 0 with `*changed` set when the watched file's link count changed (or the
// system lost track: a full queue, the watch dropped) since it was armed, as
// far as the notifications delivered by now tell; or an error number.
int SystemLinksChanged(int watch, bool* changed);
// Ends a watch; its later notifications are ignored.
void SystemUnwatch(int watch);

}  // namespace platform
