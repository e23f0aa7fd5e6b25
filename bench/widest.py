#!/usr/bin/env python3
"""Peak resident memory for one wide directory of long names: fsops against
chown -R, each the median of three runs from a directory owned by root again.
Called by bench/widest.sh, which builds the binary and mounts the tmpfs.

"above the names" is what a name costs beyond its 255 bytes: the peak less
the peak over an empty directory, less the names' bytes, per name.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import mib, peak_rss_kib  # noqa: E402

NAME_BYTES = 255


def make_wide(top, count):
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(count):
            name = str(i).rjust(7, "0").ljust(NAME_BYTES, "n")
            os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def measure(fsops, top):
    reset = lambda: subprocess.run(["chown", "-R", "root", top], check=True)  # noqa: E731
    tool = peak_rss_kib([fsops, "fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", top], reset)
    peer = peak_rss_kib(["/usr/bin/chown", "-R", "nobody", top], reset)
    return tool, peer


def main():
    fsops, mnt = sys.argv[1], sys.argv[2]
    empty = os.path.join(mnt, "empty")
    os.mkdir(empty)
    base_tool, base_peer = measure(fsops, empty)
    print("| one directory of | names' bytes | fsops peak RSS | fsops above the names, per name "
          "| chown -R peak RSS | chown -R above the names, per name |")
    print("|---|---|---|---|---|---|")
    print(f"| no names | 0 | {mib(base_tool)} | | {mib(base_peer)} | |", flush=True)
    for count in (100000, 500000):
        top = os.path.join(mnt, f"wide{count}")
        make_wide(top, count)
        tool, peer = measure(fsops, top)
        names = count * NAME_BYTES

        def above(kib, base):
            return f"{((kib - base) * 1024 - names) / count:.0f} bytes"

        print(f"| {count:,} names of {NAME_BYTES} bytes | {mib(names / 1024)} | {mib(tool)} "
              f"| {above(tool, base_tool)} | {mib(peer)} | {above(peer, base_peer)} |", flush=True)
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
