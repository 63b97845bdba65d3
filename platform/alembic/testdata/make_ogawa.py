#!/usr/bin/env python3
"""Writes small Ogawa archives byte by byte, apart from the C++ code, as fixtures for the reader:

    make_ogawa.py OUTDIR

one_object.abc      one object with inline metadata and a scalar
indexed_md.abc      objects and properties naming indexed metadata entries
time_samplings.abc  uniform (t0 1, 1/24), cyclic (1, 2, 3 per 3) and acyclic (0, 0.5, 2)
samples.abc         repeated samples (first and last changed 2 and 3 of 6), string arrays,
                    a zero-sample property, a 2-d array and an empty-data sample
empty_top.abc       a top object without properties or children
pods_hint0/1/2.abc  one scalar of every plain type, headers with each field size
"""
import os
import struct
import sys

DATA = 1 << 63
ACYCLIC = sys.float_info.max / 32
POD_FMT = {0: "B", 1: "B", 2: "b", 3: "H", 4: "h", 5: "I", 6: "i", 7: "Q", 8: "q", 9: "e",
           10: "f", 11: "d"}


def murmur3_128(b, seed=0):
    mask = (1 << 64) - 1

    def rotl(x, r):
        return ((x << r) | (x >> (64 - r))) & mask

    def fmix(k):
        k ^= k >> 33
        k = (k * 0xff51afd7ed558ccd) & mask
        k ^= k >> 33
        k = (k * 0xc4ceb9fe1a85ec53) & mask
        k ^= k >> 33
        return k
    c1, c2 = 0x87c37b91114253d5, 0x4cf5ad432745937f
    h1 = h2 = seed
    n = len(b) // 16
    for i in range(n):
        k1, k2 = struct.unpack_from("<QQ", b, i * 16)
        k1 = rotl((k1 * c1) & mask, 31) * c2 & mask
        h1 ^= k1
        h1 = (rotl(h1, 27) + h2) & mask
        h1 = (h1 * 5 + 0x52dce729) & mask
        k2 = rotl((k2 * c2) & mask, 33) * c1 & mask
        h2 ^= k2
        h2 = (rotl(h2, 31) + h1) & mask
        h2 = (h2 * 5 + 0x38495ab5) & mask
    tail = b[n * 16:]
    k1 = k2 = 0
    for i in range(len(tail) - 1, 7, -1):
        k2 ^= tail[i] << (8 * (i - 8))
    if len(tail) > 8:
        h2 ^= rotl((k2 * c2) & mask, 33) * c1 & mask
    for i in range(min(len(tail), 8) - 1, -1, -1):
        k1 ^= tail[i] << (8 * i)
    if tail:
        h1 ^= rotl((k1 * c1) & mask, 31) * c2 & mask
    h1 ^= len(b)
    h2 ^= len(b)
    h1 = (h1 + h2) & mask
    h2 = (h2 + h1) & mask
    h1, h2 = fmix(h1), fmix(h2)
    h1 = (h1 + h2) & mask
    h2 = (h2 + h1) & mask
    return struct.pack("<QQ", h1, h2)


class Writer:
    def __init__(self):
        self.out = bytearray(b"Ogawa\xff\x00\x01" + b"\0" * 8)

    def data(self, payload):
        if not payload:
            return DATA
        at = len(self.out)
        self.out += struct.pack("<Q", len(payload)) + payload
        return DATA | at

    def group(self, words):
        if not words:
            return 0
        at = len(self.out)
        self.out += struct.pack("<Q", len(words)) + b"".join(struct.pack("<Q", w) for w in words)
        return at

    def finish(self, root):
        self.out[8:16] = struct.pack("<Q", root)
        return bytes(self.out)


def sample(values):
    return values and (murmur3_128(values) + values)


class Prop:
    """A property: kind 0 compound, 1 scalar, 2 array; samples are value bytes."""

    def __init__(self, name, kind, pod=0, extent=1, samples=(), md="", md_index=None, ts=0,
                 first_last=None, children=(), dims=None, homogeneous=True):
        self.__dict__.update(locals())
        del self.__dict__["self"]


def stored_samples(p):
    """Sample 0, then first .. last changed (all samples equal: sample 0 only)."""
    n = len(p.samples)
    if n == 0:
        return [], 0, 0
    first, last = 0, 0
    for i in range(1, n):
        if p.samples[i] != p.samples[i - 1]:
            first = first or i
            last = i
    if p.first_last is not None:
        first, last = p.first_last
    idx = [0] + (list(range(first, last + 1)) if (first, last) != (0, 0) else [])
    return idx, first, last


def write_compound(w, props, hint):
    words = []
    headers = b""
    fmt = {0: "<B", 1: "<H", 2: "<I"}[hint]
    for p in props:
        if p.kind == 0:
            words.append(write_compound(w, p.children, hint))
        else:
            idx, first, last = stored_samples(p)
            sw = []
            for i in idx:
                sw.append(w.data(sample(p.samples[i])))
                if p.kind == 2:
                    dims = p.dims[i] if p.dims else None
                    sw.append(w.data(b"".join(struct.pack("<Q", d) for d in dims) if dims else b""))
            words.append(w.group(sw))
        info = p.kind | hint << 2
        md_index = 0xFF if p.md_index is None else p.md_index
        info |= md_index << 20
        body = b""
        if p.kind != 0:
            info |= p.pod << 4 | p.extent << 12
            n = len(p.samples)
            body += struct.pack(fmt, n)
            if (first, last) == (0, 0) and n > 1:
                info |= 0x800
            elif not (first == 1 and last == n - 1):
                info |= 0x200
                body += struct.pack(fmt, first) + struct.pack(fmt, last)
            if p.ts:
                info |= 0x100
                body += struct.pack(fmt, p.ts)
            if p.homogeneous:
                info |= 0x400
        body += struct.pack(fmt, len(p.name)) + p.name.encode()
        if md_index == 0xFF:
            body += struct.pack("<I", len(p.md)) + p.md.encode()
        headers += struct.pack("<I", info) + body
    words.append(w.data(headers))
    return w.group(words)


class Obj:
    def __init__(self, name, md="", props=(), children=(), md_index=None, digest=b"\x11" * 16):
        self.__dict__.update(locals())
        del self.__dict__["self"]


def write_object(w, o, hint):
    words = [write_compound(w, o.props, hint)]
    headers = b""
    for c in o.children:
        words.append(write_object(w, c, hint))
        headers += struct.pack("<I", len(c.name)) + c.name.encode()
        if c.md_index is None:
            headers += b"\xff" + struct.pack("<I", len(c.md)) + c.md.encode()
        else:
            headers += bytes([c.md_index])
    words.append(w.data(headers + o.digest + b"\x22" * 16))
    return w.group(words)


def archive(top, samplings=((1.0, [0.0], 1),), indexed=(), hint=0, md="_ai_AlembicVersion=fixture"):
    w = Writer()
    ts = b""
    for tpc, times, max_samples in samplings:
        ts += struct.pack("<IdI", max_samples, tpc, len(times)) + b"".join(struct.pack("<d", t) for t in times)
    ind = b"".join(bytes([len(m)]) + m.encode() for m in indexed)
    top_word = write_object(w, top, hint)
    root = w.group([w.data(struct.pack("<i", 0)), w.data(struct.pack("<i", 10801)), top_word,
                    w.data(md.encode()), w.data(ts), w.data(ind)])
    return w.finish(root)


def scalar(name, pod, values, **kw):
    fmt = "<" + POD_FMT[pod]
    return Prop(name, 1, pod, samples=[struct.pack(fmt, v) for v in values], **kw)


def strings(values):
    return b"".join(v.encode() + b"\0" for v in values)


def fixtures():
    out = {}
    out["one_object.abc"] = archive(Obj("ABC", children=[
        Obj("thing", md="schema=Test_v1;color=red", props=[scalar("n", 6, [42])])]))
    out["indexed_md.abc"] = archive(Obj("ABC", children=[
        Obj("first", md_index=1, props=[scalar("a", 6, [1], md_index=2)]),
        Obj("second", md_index=2, props=[scalar("b", 6, [2], md_index=0)])]),
        indexed=["schema=Indexed_v1", "interpretation=special"])
    out["time_samplings.abc"] = archive(Obj("ABC", children=[Obj("timed", props=[
        scalar("uniform", 11, [0.0, 1.0, 2.0], ts=1),
        scalar("cyclic", 11, [0.0, 1.0, 2.0, 3.0], ts=2),
        scalar("acyclic", 11, [5.0, 6.0, 7.0], ts=3)])]),
        samplings=[(1.0, [0.0], 1), (1.0 / 24, [1.0], 3), (3.0, [1.0, 2.0, 3.0], 4),
                   (ACYCLIC, [0.0, 0.5, 2.0], 3)])
    ints = [struct.pack("<2i", v, -v) for v in (0, 0, 1, 2, 2, 2)]
    out["samples.abc"] = archive(Obj("ABC", children=[Obj("data", props=[
        scalar("repeats", 6, [0, 0, 1, 2, 2, 2]),
        Prop("pairs", 2, 6, 1, samples=ints),
        Prop("names", 2, 12, 1, samples=[strings(["a", "", "bc"]), strings(["d"])],
             homogeneous=False),
        Prop("nothing", 2, 10, 3, samples=[]),
        Prop("grid", 2, 10, 1, samples=[struct.pack("<6f", *range(6))], dims=[[2, 3]]),
        Prop("void", 2, 10, 1, samples=[b""]),
        Prop(".geom", 0, md="schema=Group_v1", children=[scalar("inner", 5, [7])])])]))
    out["empty_top.abc"] = archive(Obj("ABC"))
    for hint in (0, 1, 2):
        props = []
        for pod in range(12):
            props.append(scalar("pod%d" % pod, pod, [1, 1, 1]))
        props.append(Prop("pod12", 1, 12, samples=[strings(["s"])]))
        props.append(Prop("pod13", 1, 13, samples=["w".encode("utf-32-le") + b"\0\0\0\0"]))
        out["pods_hint%d.abc" % hint] = archive(Obj("ABC", children=[Obj("p", props=props)]),
                                                hint=hint)
    return out


if __name__ == "__main__":
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(outdir, "fixtures"), exist_ok=True)
    for name, data in fixtures().items():
        with open(os.path.join(outdir, "fixtures", name), "wb") as f:
            f.write(data)
