#!/usr/bin/env python3
"""An Ogawa archive reader of its own, apart from the C++ one: prints an archive's object tree
with every property (kind, plain type and extent, sample count, first and last changed sample,
time sampling, element count of sample 0) so that tests and people can check the C++ reader and
writer against it.

    read_ogawa.py FILE.abc
"""
import struct
import sys

PODS = ["bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
        "float16", "float32", "float64", "string", "wstring"]
POD_SIZE = [1, 1, 1, 2, 2, 4, 4, 8, 8, 2, 4, 8, 1, 4]
DATA = 1 << 63


class Archive:
    def __init__(self, data):
        self.d = data
        if data[:5] != b"Ogawa" or data[5] != 0xFF or data[6:8] != b"\x00\x01":
            raise ValueError("not a finished Ogawa version 1 archive")
        root = self.group(struct.unpack_from("<Q", data, 8)[0])
        self.version = struct.unpack("<i", self.datum(root[1]))[0]
        self.metadata = self.datum(root[3]).decode()
        self.samplings = self.time_samplings(self.datum(root[4]))
        self.indexed = [""]
        raw = self.datum(root[5])
        at = 0
        while at < len(raw):
            n = raw[at]
            self.indexed.append(raw[at + 1:at + 1 + n].decode())
            at += 1 + n
        self.top = root[2]

    def group(self, offset):
        if offset == 0:
            return []
        n = struct.unpack_from("<Q", self.d, offset)[0]
        return list(struct.unpack_from("<%dQ" % n, self.d, offset + 8))

    def datum(self, word):
        offset = word & ~DATA
        if offset == 0:
            return b""
        n = struct.unpack_from("<Q", self.d, offset)[0]
        return self.d[offset + 8:offset + 8 + n]

    @staticmethod
    def time_samplings(raw):
        out = []
        at = 0
        while at < len(raw):
            max_samples, tpc, k = struct.unpack_from("<IdI", raw, at)
            at += 16
            times = struct.unpack_from("<%dd" % k, raw, at)
            at += 8 * k
            kind = "acyclic" if tpc == sys.float_info.max / 32 else ("uniform" if k == 1 else "cyclic")
            out.append((kind, tpc, list(times), max_samples))
        return out

    def metadata_at(self, index, raw, at):
        if index == 0xFF:
            n = struct.unpack_from("<I", raw, at)[0]
            return raw[at + 4:at + 4 + n].decode(), at + 4 + n
        return self.indexed[index], at

    def object_headers(self, raw):
        out = []
        at = 0
        while at < len(raw):
            n = struct.unpack_from("<I", raw, at)[0]
            name = raw[at + 4:at + 4 + n].decode()
            at += 4 + n
            md, at = self.metadata_at(raw[at], raw, at + 1)
            out.append((name, md))
        return out

    def property_headers(self, raw):
        out = []
        at = 0
        while at < len(raw):
            info = struct.unpack_from("<I", raw, at)[0]
            at += 4
            size = [1, 2, 4][(info >> 2) & 3]
            fmt = {1: "<B", 2: "<H", 4: "<I"}[size]

            def field():
                nonlocal at
                v = struct.unpack_from(fmt, raw, at)[0]
                at += size
                return v
            h = {"kind": ["compound", "scalar", "array", "array"][info & 3]}
            if h["kind"] != "compound":
                h["pod"] = (info >> 4) & 15
                h["extent"] = (info >> 12) & 255
                h["samples"] = field()
                if info & 0x200:
                    h["first"], h["last"] = field(), field()
                elif info & 0x800:
                    h["first"], h["last"] = 0, 0
                else:
                    h["first"], h["last"] = 1, max(h["samples"] - 1, 0)
                h["ts"] = field() if info & 0x100 else 0
            n = field()
            h["name"] = raw[at:at + n].decode()
            at += n
            h["md"], at = self.metadata_at((info >> 20) & 255, raw, at)
            out.append(h)
        return out

    def walk(self, word, path, md, out):
        children = self.group(word)
        headers_raw = self.datum(children[-1]) if children else b""
        digest = headers_raw[-32:-16].hex() if len(headers_raw) >= 32 else "-"
        out.append(("object", path, md, digest))
        if children:
            self.walk_props(children[0], "", out)
            heads = self.object_headers(headers_raw[:-32] if len(headers_raw) >= 32 else b"")
            for (name, cmd), child in zip(heads, children[1:-1]):
                self.walk(child, ("" if path == "/" else path) + "/" + name, cmd, out)

    def walk_props(self, word, prefix, out):
        children = self.group(word)
        if not children:
            return
        for h, child in zip(self.property_headers(self.datum(children[-1])), children[:-1]):
            name = prefix + h["name"] if not prefix else prefix + "/" + h["name"]
            if h["kind"] == "compound":
                out.append(("compound", name, h))
                self.walk_props(child, name, out)
                continue
            stored = self.group(child)
            count = "-"
            if h["kind"] == "array" and stored:
                values = self.datum(stored[0])[16:]
                dims = self.datum(stored[1])
                if dims:
                    count = 1
                    for d in struct.unpack("<%dQ" % (len(dims) // 8), dims):
                        count *= d
                elif h["pod"] in (12, 13):
                    count = values.count(b"\0") // h["extent"]
                else:
                    count = len(values) // (POD_SIZE[h["pod"]] * h["extent"])
            h["n"] = count
            h["stored"] = len(stored)
            out.append((h["kind"], name, h))


def describe(path):
    a = Archive(open(path, "rb").read())
    lines = ["library version: %d" % a.version]
    for i, (kind, tpc, times, max_samples) in enumerate(a.samplings):
        lines.append("ts %d: %s tpc=%r times=%r max=%d" % (i, kind, tpc, times, max_samples))
    out = []
    a.walk(a.top, "/", a.metadata, out)
    for entry in out:
        if entry[0] == "object":
            lines.append("%s [%s] digest=%s" % (entry[1], entry[2], entry[3]))
        elif entry[0] == "compound":
            lines.append("  %s compound [%s]" % (entry[1], entry[2]["md"]))
        else:
            h = entry[2]
            lines.append("  %s %s %s[%d] samples=%d first=%d last=%d ts=%d stored=%d n=%s [%s]" % (
                entry[1], h["kind"], PODS[h["pod"]], h["extent"], h["samples"], h["first"],
                h["last"], h["ts"], h["stored"], h["n"], h["md"]))
    return "\n".join(lines)


if __name__ == "__main__":
    for name in sys.argv[1:]:
        print("== " + name)
        print(describe(name))
