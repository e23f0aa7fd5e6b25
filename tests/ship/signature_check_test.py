"""Shows that `binary_check.py signature` fails each fault it exists to find.

Usage: signature_check_test.py BINARY_CHECK

Makes small arm64 Mach-O images in a scratch directory, each with an
__TEXT,__info_plist section and an ad-hoc signature (a code directory with
SHA-256 page hashes and the special slots of the Info.plist and of the
requirements), once sound and once with each fault, and runs the checker
on every one: the sound image and the one whose slot 1 is left empty pass;
each faulty one fails with the message of its fault. (The checks of real
products, and of a changed page in one, are in scripts/macos-check.sh,
where the cross-build makes them.)
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

PAGE = 4096
SIG_AT = 3 * PAGE  # the signature follows three pages of code
PLIST_AT = 1024
PLIST = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
         b"<key>CFBundleIdentifier</key><string>org.example.fixture</string></dict></plist>\n")
IDENTIFIER = b"fixture"


def sha256(data):
    return hashlib.sha256(data).digest()


def image(code_limit=SIG_AT, plist_slot="match", with_plist=True, change_after=None):
    """A signed thin arm64 image. plist_slot: "match", "other" (the hash of
    another plist) or "empty"; change_after: an offset whose byte is flipped
    once the image is signed."""
    sect = struct.pack("<16s16sQQIIIIIIII", b"__info_plist", b"__TEXT", 0x100000000 + PLIST_AT, len(PLIST),
                       PLIST_AT, 0, 0, 0, 0, 0, 0, 0)
    nsects = 1 if with_plist else 0
    segment = struct.pack("<II16sQQQQiiII", 0x19, 72 + 80 * nsects, b"__TEXT", 0x100000000, SIG_AT, 0, SIG_AT,
                          5, 5, nsects, 0) + (sect if with_plist else b"")
    requirements = struct.pack(">III", 0xFADE0C01, 12, 0)

    n_special, n_code = 2, (code_limit + PAGE - 1) // PAGE
    header_size = 88
    ident_offset = header_size
    hash_offset = ident_offset + len(IDENTIFIER) + 1 + n_special * 32
    cd_length = hash_offset + n_code * 32
    superblob_length = 12 + 2 * 8 + cd_length + len(requirements)
    signature = struct.pack("<IIII", 0x1D, 16, SIG_AT, superblob_length)

    commands = segment + signature
    data = bytearray(SIG_AT)
    struct.pack_into("<IiiIIIII", data, 0, 0xFEEDFACF, 0x0100000C, 0, 2, 2, len(commands), 0, 0)
    data[32:32 + len(commands)] = commands
    data[PLIST_AT:PLIST_AT + len(PLIST)] = PLIST
    for i in range(PLIST_AT + len(PLIST), SIG_AT):
        data[i] = (i * 7) & 0xFF  # code that is not all zeros

    slot1 = {"match": sha256(PLIST), "other": sha256(PLIST.replace(b"fixture", b"another")),
             "empty": bytes(32)}[plist_slot]
    cd = struct.pack(">IIIIIIIIIBBBBIIIIQQQQ", 0xFADE0C02, cd_length, 0x20400, 0x2, hash_offset, ident_offset,
                     n_special, n_code, code_limit, 32, 2, 0, 12, 0, 0, 0, 0, code_limit, 0, 0, 0)
    cd += IDENTIFIER + b"\0" + sha256(requirements) + slot1  # slot 2, then slot 1, before the page hashes
    for i in range(n_code):
        cd += sha256(bytes(data[i * PAGE:min((i + 1) * PAGE, code_limit)]))
    assert len(cd) == cd_length
    superblob = struct.pack(">IIIIIII", 0xFADE0CC0, superblob_length, 2, 0, 28, 2, 28 + cd_length)
    data += superblob + cd + requirements
    if change_after is not None:
        data[change_after] ^= 0xFF
    return bytes(data)


# (case, image, what the failure says, or None when the image must pass)
CASES = [
    ("sound", image(), None),
    ("plist slot empty", image(plist_slot="empty"), None),
    ("plist slot of another plist", image(plist_slot="other"),
     "the __TEXT,__info_plist section does not match the hash of special slot 1"),
    ("plist slot filled, no plist section", image(with_plist=False),
     "special slot 1 holds a hash, and there is no __TEXT,__info_plist section"),
    ("code limit a page short of the signature", image(code_limit=SIG_AT - PAGE),
     "the code limit %d does not end at the signature at %d" % (SIG_AT - PAGE, SIG_AT)),
    ("code limit a byte short of the signature", image(code_limit=SIG_AT - 1),
     "the code limit %d does not end at the signature at %d" % (SIG_AT - 1, SIG_AT)),
    ("code limit past the signature", image(code_limit=SIG_AT + 16),
     "the code limit %d does not end at the signature at %d" % (SIG_AT + 16, SIG_AT)),
    ("a byte of the third page changed", image(change_after=2 * PAGE + 5),
     "page 2 (bytes %d to %d) does not match its hash" % (2 * PAGE, 3 * PAGE)),
]


def main():
    checker = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="fsops-signature-") as scratch:
        for name, data, fault in CASES:
            path = os.path.join(scratch, name.replace(" ", "-"))
            with open(path, "wb") as f:
                f.write(data)
            r = subprocess.run([sys.executable, checker, "signature", "--require", "arm64",
                                "--identifier", IDENTIFIER.decode(), path], capture_output=True, text=True)
            said = (r.stdout + r.stderr).strip()
            if fault is None:
                bound = "" if "empty" in name else ", Info.plist bound"
                ok = r.returncode == 0 and said.endswith("3 pages of 4096 bytes match" + bound)
            else:
                ok = r.returncode != 0 and said == "binary_check: " + fault
            print("%s: %s" % (name, said))
            if not ok:
                failures.append("%s: expected %s, got status %d: %s" %
                                (name, "a pass" if fault is None else repr(fault), r.returncode, said))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
