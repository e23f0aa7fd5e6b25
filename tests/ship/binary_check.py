"""Checks what a built fsops binary says of itself, and its code signature.

Usage:
  binary_check.py identity --plist FILE --version V [--show] BINARY...
  binary_check.py signature [--identifier ID] [--require ARCH]... BINARY...

identity: every Mach-O slice carries FILE, byte for byte, in its
__TEXT,__info_plist section, and FILE names the tool, an identifier and
version V; an ELF binary carries "fsops version V" as a plain string, and no
other version. --show prints the section of each slice.

signature: every Mach-O slice that carries a signature has a code directory
that covers every byte before the signature, whose page hashes match those
pages, and whose special slots match the other blobs of the signature and,
when slot 1 is filled, the slice's __TEXT,__info_plist section; with
--identifier, the code directory names that identifier. A slice of an architecture given with --require
must be signed. Fails on the first slice that does not hold.

The formats (load commands, fat headers, the embedded signature's super
blob and code directory, big-endian there) are the system's own.
"""
import argparse
import hashlib
import plistlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64"}

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_INFOSLOT = 1
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
CSSLOT_SIGNATURESLOT = 0x10000
CS_ADHOC = 0x2
CS_RUNTIME = 0x10000
CS_LINKER_SIGNED = 0x20000
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}

PLIST_KEYS = ["CFBundleIdentifier", "CFBundleName", "CFBundleInfoDictionaryVersion",
              "CFBundleVersion", "CFBundleShortVersionString"]


class Bad(Exception):
    pass


def slices(data):
    """(architecture, bytes of the thin image) for each image in data."""
    if len(data) >= 8 and struct.unpack_from(">I", data)[0] in (FAT_MAGIC, FAT_MAGIC_64):
        magic, count = struct.unpack_from(">II", data)
        wide = magic == FAT_MAGIC_64
        out = []
        for i in range(count):
            if wide:
                cpu, _, offset, size, _, _ = struct.unpack_from(">iiQQII", data, 8 + 32 * i)
            else:
                cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            if offset + size > len(data):
                raise Bad("slice %d runs past the end of the file" % i)
            out.append((CPU_NAMES.get(cpu & 0xFFFFFFFF, hex(cpu & 0xFFFFFFFF)), data[offset:offset + size]))
        return out
    if len(data) >= 4 and struct.unpack_from("<I", data)[0] == MH_MAGIC_64:
        cpu = struct.unpack_from("<I", data, 4)[0]
        return [(CPU_NAMES.get(cpu, hex(cpu)), data)]
    raise Bad("not a 64-bit Mach-O file")


def load_commands(image):
    ncmds, sizeofcmds = struct.unpack_from("<II", image, 16)
    offset, end = 32, 32 + sizeofcmds
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, offset)
        if size < 8 or offset + size > end:
            raise Bad("a load command runs past the load commands")
        yield cmd, offset, size
        offset += size


def section(image, segname, sectname):
    for cmd, offset, _ in load_commands(image):
        if cmd != LC_SEGMENT_64:
            continue
        nsects = struct.unpack_from("<I", image, offset + 64)[0]
        for i in range(nsects):
            s = offset + 72 + 80 * i
            sect = image[s:s + 16].rstrip(b"\0").decode()
            seg = image[s + 16:s + 32].rstrip(b"\0").decode()
            if (seg, sect) == (segname, sectname):
                size, fileoff = struct.unpack_from("<QI", image, s + 40)
                return image[fileoff:fileoff + size]
    return None


def signature_blob(image):
    for cmd, offset, _ in load_commands(image):
        if cmd == LC_CODE_SIGNATURE:
            dataoff, datasize = struct.unpack_from("<II", image, offset + 8)
            if dataoff + datasize > len(image):
                raise Bad("the signature runs past the end of the image")
            return dataoff, image[dataoff:dataoff + datasize]
    return None, None


def check_code_directory(image, sigoff, blobs, cd):
    """Checks one code directory against the image; returns what it says."""
    magic, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit, \
        hash_size, hash_type, _, page_log2 = struct.unpack_from(">IIIIIIIIIBBBB", cd)
    if magic != CSMAGIC_CODEDIRECTORY or length > len(cd):
        raise Bad("the code directory is malformed")
    if version >= 0x20300:
        code_limit64 = struct.unpack_from(">Q", cd, 56)[0]
        if code_limit64:
            code_limit = code_limit64
    if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
        raise Bad("unknown hash type %d of %d bytes" % (hash_type, hash_size))
    algorithm = HASHES[hash_type][0]
    # Bytes between the code limit and the signature would be covered by
    # nothing, and could be changed without breaking the signature.
    if code_limit != sigoff:
        raise Bad("the code limit %d does not end at the signature at %d" % (code_limit, sigoff))
    page = 1 << page_log2 if page_log2 else code_limit
    if n_code != (code_limit + page - 1) // page:
        raise Bad("%d page hashes for %d bytes in pages of %d" % (n_code, code_limit, page))
    if hash_offset + n_code * hash_size > length or hash_offset < n_special * hash_size:
        raise Bad("the hash slots run outside the code directory")
    end = cd.index(b"\0", ident_offset)
    identifier = cd[ident_offset:end].decode()

    def digest(data):
        return hashlib.new(algorithm, data).digest()[:hash_size]

    for i in range(n_code):
        want = cd[hash_offset + i * hash_size:hash_offset + (i + 1) * hash_size]
        start = i * page
        if digest(image[start:min(start + page, code_limit)]) != want:
            raise Bad("page %d (bytes %d to %d) does not match its hash" %
                      (i, start, min(start + page, code_limit)))
    # A special slot n holds the hash of the blob of type n; zero when absent.
    for slot_type, blob in blobs.items():
        if 0 < slot_type <= n_special:
            want = cd[hash_offset - slot_type * hash_size:hash_offset - (slot_type - 1) * hash_size]
            if want != bytes(hash_size) and digest(blob) != want:
                raise Bad("the blob of slot %d does not match its hash" % slot_type)
    # Slot 1 binds the Info.plist, which a tool carries in its own section.
    plist_bound = False
    if n_special >= CSSLOT_INFOSLOT:
        want = cd[hash_offset - hash_size:hash_offset]
        if want != bytes(hash_size):
            plist = section(image, "__TEXT", "__info_plist")
            if plist is None:
                raise Bad("special slot 1 holds a hash, and there is no __TEXT,__info_plist section")
            if digest(plist) != want:
                raise Bad("the __TEXT,__info_plist section does not match the hash of special slot 1")
            plist_bound = True
    return {"identifier": identifier, "flags": flags, "hash": algorithm, "pages": n_code,
            "page_size": page, "code_limit": code_limit, "plist_bound": plist_bound}


def check_signature(image):
    """None when unsigned; else what the code directories say, all checked."""
    sigoff, sig = signature_blob(image)
    if sig is None:
        return None
    magic, length, count = struct.unpack_from(">III", sig)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > len(sig):
        raise Bad("the signature is not an embedded signature")
    blobs = {}
    for i in range(count):
        slot_type, offset = struct.unpack_from(">II", sig, 12 + 8 * i)
        blob_length = struct.unpack_from(">I", sig, offset + 4)[0]
        blobs[slot_type] = sig[offset:offset + blob_length]
    directories = [t for t in blobs if t == CSSLOT_CODEDIRECTORY or
                   CSSLOT_ALTERNATE_CODEDIRECTORIES <= t < CSSLOT_SIGNATURESLOT]
    if CSSLOT_CODEDIRECTORY not in blobs:
        raise Bad("the signature has no code directory")
    others = {t: b for t, b in blobs.items() if t not in directories}
    said = [check_code_directory(image, sigoff, others, blobs[t]) for t in sorted(directories)]
    if len({s["identifier"] for s in said}) != 1:
        raise Bad("the code directories name different identifiers")
    return said


def describe_flags(flags):
    words = [w for bit, w in ((CS_ADHOC, "ad-hoc"), (CS_LINKER_SIGNED, "linker-signed"),
                              (CS_RUNTIME, "hardened runtime")) if flags & bit]
    return ", ".join(words) or "0x%x" % flags


def run_signature(args):
    for path in args.binaries:
        data = open(path, "rb").read()
        for arch, image in slices(data):
            where = "%s (%s)" % (path, arch)
            said = check_signature(image)
            if said is None:
                if arch in args.require:
                    raise Bad("%s: unsigned, and it must be signed" % where)
                print("%s: unsigned" % where)
                continue
            first = said[0]
            if args.identifier is not None and first["identifier"] != args.identifier:
                raise Bad("%s: signed as %r, expected %r" % (where, first["identifier"], args.identifier))
            print("%s: signed (%s), identifier %s, %s, %d pages of %d bytes match%s" %
                  (where, describe_flags(first["flags"]), first["identifier"],
                   "/".join(s["hash"] for s in said), first["pages"], first["page_size"],
                   ", Info.plist bound" if all(s["plist_bound"] for s in said) else ""))


def run_identity(args):
    plist = open(args.plist, "rb").read()
    fields = plistlib.loads(plist)
    missing = [k for k in PLIST_KEYS if not fields.get(k)]
    if missing:
        raise Bad("%s lacks %s" % (args.plist, ", ".join(missing)))
    if fields["CFBundleName"] != "fsops":
        raise Bad("%s names %r, not fsops" % (args.plist, fields["CFBundleName"]))
    for key in ("CFBundleVersion", "CFBundleShortVersionString"):
        if fields[key] != args.version:
            raise Bad("%s says %s %r, the project %r" % (args.plist, key, fields[key], args.version))
    for path in args.binaries:
        data = open(path, "rb").read()
        if data[:4] == b"\x7fELF":
            found = set()
            marker = b"fsops version "
            at = data.find(marker)
            while at >= 0:
                end = data.find(b"\0", at)
                found.add(data[at + len(marker):end].decode(errors="replace"))
                at = data.find(marker, at + 1)
            if found != {args.version}:
                raise Bad("%s: carries the versions %s, expected only %r" % (path, sorted(found), args.version))
            print("%s: fsops version %s" % (path, args.version))
            continue
        for arch, image in slices(data):
            carried = section(image, "__TEXT", "__info_plist")
            if carried is None:
                raise Bad("%s (%s): no __TEXT,__info_plist section" % (path, arch))
            if carried != plist:
                raise Bad("%s (%s): its __info_plist is not %s" % (path, arch, args.plist))
            print("%s (%s): __info_plist is %s, identifier %s, version %s" %
                  (path, arch, args.plist, fields["CFBundleIdentifier"], args.version))
            if args.show:
                sys.stdout.write(carried.decode())


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    identity = sub.add_parser("identity")
    identity.add_argument("--plist", required=True)
    identity.add_argument("--version", required=True)
    identity.add_argument("--show", action="store_true")
    identity.add_argument("binaries", nargs="+")
    signature = sub.add_parser("signature")
    signature.add_argument("--identifier")
    signature.add_argument("--require", action="append", default=[])
    signature.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    try:
        (run_identity if args.mode == "identity" else run_signature)(args)
    except (Bad, OSError, ValueError, struct.error) as e:
        sys.exit("binary_check: %s" % e)


if __name__ == "__main__":
    main()
