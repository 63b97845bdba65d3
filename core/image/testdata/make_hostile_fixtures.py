#!/usr/bin/env python3
"""Writes the crafted image files of the loader tests, byte by byte from the formats' layouts
(nothing here uses the loaders or the codec libraries):

hostile/    files that once made a loader hang, allocate without bound or answer success for
            nothing; every file there must end in an error code or a valid image, quickly and
            in little memory
tiff_grey_alpha.tif, .rgba
            a valid grey + alpha TIFF (Deflate strips, unassociated alpha) and its source picture
            (grey, grey, grey, alpha; rows from the top)

Run from this folder; the results are committed, the tests need no Python.
"""

import os
import struct
import zlib

HOSTILE = "hostile"


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


# --- Softimage PIC: big-endian header (magic, version, comment, "PICT", size, ratio, fields,
# padding), then the channel packets (chained, size, type, channel mask).


def pic(width, height, packets, data=b""):
    out = struct.pack(">If", 0x5380F634, 3.8) + bytes(80) + b"PICT"
    out += struct.pack(">HHfHH", width, height, 1.0, 3, 0)
    for i, (size, kind, mask) in enumerate(packets):
        out += bytes([1 if i + 1 < len(packets) else 0, size, kind, mask])
    return out + data


# --- TIFF: little-endian, one directory of (tag, type, count, value) entries.

SHORT, LONG = 3, 4


def tiff(entries, payload=b""):
    """entries: {tag: (type, [values])}; values that do not fit 4 bytes go after the
    directory. payload is placed right after the 8-byte header; offsets given as the string
    "payload+N" are resolved to it."""
    payload_at = 8
    ifd_at = payload_at + len(payload)
    ifd_at += ifd_at % 2
    count = len(entries)
    extra_at = ifd_at + 2 + 12 * count + 4
    directory = struct.pack("<H", count)
    extra = b""
    for tag in sorted(entries):
        kind, values = entries[tag]
        values = [payload_at + int(v[8:]) if isinstance(v, str) else v for v in values]
        fmt = "<" + ("H" if kind == SHORT else "I") * len(values)
        raw = struct.pack(fmt, *values)
        if len(raw) <= 4:
            field = raw + bytes(4 - len(raw))
        else:
            field = struct.pack("<I", extra_at + len(extra))
            extra += raw + bytes(len(raw) % 2)
        directory += struct.pack("<HHI", tag, kind, len(values)) + field
    directory += struct.pack("<I", 0)
    head = b"II*\0" + struct.pack("<I", ifd_at)
    body = payload + bytes(ifd_at - payload_at - len(payload))
    return head + body + directory + extra


def grey_alpha_tiff():
    width, height = 16, 8
    pixels = bytearray()
    source = bytearray()
    for y in range(height):
        for x in range(width):
            grey = (x * 16 + y * 3) & 0xFF
            alpha = (y * 32 + 31) & 0xFF
            pixels += bytes([grey, alpha])
            source += bytes([grey, grey, grey, alpha])
    strip = zlib.compress(bytes(pixels), 9)
    data = tiff(
        {
            256: (LONG, [width]),
            257: (LONG, [height]),
            258: (SHORT, [8, 8]),
            259: (SHORT, [8]),  # Adobe Deflate
            262: (SHORT, [1]),  # min-is-black
            273: (LONG, ["payload+0"]),
            277: (SHORT, [2]),
            278: (LONG, [height]),
            279: (LONG, [len(strip)]),
            284: (SHORT, [1]),
            338: (SHORT, [2]),  # unassociated alpha
        },
        strip,
    )
    write("tiff_grey_alpha.tif", data)
    write("tiff_grey_alpha.rgba", bytes(source))


def hostile_tiffs():
    # Grey + alpha goes through libtiff's RGBA interface: a 30000 x 30000 raster for 8 bytes.
    side = 30000
    write(
        os.path.join(HOSTILE, "tiff_rgba_30000.tif"),
        tiff(
            {
                256: (LONG, [side]),
                257: (LONG, [side]),
                258: (SHORT, [8, 8]),
                259: (SHORT, [1]),
                262: (SHORT, [1]),
                273: (LONG, ["payload+0"]),
                277: (SHORT, [2]),
                278: (LONG, [side]),
                279: (LONG, [8]),
                284: (SHORT, [1]),
                338: (SHORT, [2]),
            },
            bytes(8),
        ),
    )
    # One grey pixel in a 32768 x 32768 tile.
    write(
        os.path.join(HOSTILE, "tiff_tiles_32768.tif"),
        tiff(
            {
                256: (LONG, [1]),
                257: (LONG, [1]),
                258: (SHORT, [8]),
                259: (SHORT, [1]),
                262: (SHORT, [1]),
                277: (SHORT, [1]),
                284: (SHORT, [1]),
                322: (LONG, [32768]),
                323: (LONG, [32768]),
                324: (LONG, ["payload+0"]),
                325: (LONG, [1]),
            },
            bytes(2),
        ),
    )


ASCII = 2


def tiff_directories(directories, payload=b""):
    """Several directories in a chain, each as tiff() takes its entries (ASCII values as bytes
    with their terminator); the payload follows the header."""
    payload_at = 8
    at = payload_at + len(payload)
    at += at % 2
    blobs = []
    offsets = []
    for entries in directories:
        offsets.append(at)
        count = len(entries)
        extra_at = at + 2 + 12 * count + 4
        extra = b""
        fields = []
        for tag in sorted(entries):
            kind, values = entries[tag]
            if kind == ASCII:
                raw, n = values, len(values)
            else:
                values = [payload_at + int(v[8:]) if isinstance(v, str) else v for v in values]
                raw = struct.pack("<" + ("H" if kind == SHORT else "I") * len(values), *values)
                n = len(values)
            if len(raw) <= 4:
                field = raw + bytes(4 - len(raw))
            else:
                field = struct.pack("<I", extra_at + len(extra))
                extra += raw + bytes(len(raw) % 2)
            fields.append(struct.pack("<HHI", tag, kind, n) + field)
        blobs.append((struct.pack("<H", count) + b"".join(fields), extra))
        at = extra_at + len(extra)
        at += at % 2
    out = b"II*\0" + struct.pack("<I", offsets[0]) + payload
    out += bytes(offsets[0] - len(out))
    for i, (directory, extra) in enumerate(blobs):
        following = offsets[i + 1] if i + 1 < len(blobs) else 0
        out += directory + struct.pack("<I", following) + extra
        out += bytes(len(out) % 2)
    return out


def float_rgba_tile(side, tile, count, compression=1, texture=False):
    entries = {
        256: (LONG, [side]),
        257: (LONG, [side]),
        258: (SHORT, [32, 32, 32, 32]),
        259: (SHORT, [compression]),
        262: (SHORT, [2]),
        277: (SHORT, [4]),
        284: (SHORT, [1]),
        322: (LONG, [tile]),
        323: (LONG, [tile]),
        324: (LONG, ["payload+0"]),
        325: (LONG, [count]),
        338: (SHORT, [2]),
        339: (SHORT, [3, 3, 3, 3]),
    }
    if not texture:
        return tiff_directories([entries], bytes(16))
    # A texture: the format tag and a second, halved level.
    entries[33302] = (ASCII, b"Plain Texture\0")
    half = dict(entries)
    half[256] = (LONG, [side // 2])
    half[257] = (LONG, [side // 2])
    return tiff_directories([entries, half], bytes(16))


def hostile_float_tiles():
    # One 8192 x 8192 float RGBA tile (1 GiB decoded) over an image of that size, stored in a
    # file of about 200 bytes: its byte count beyond the file, within it but uncompressed (so
    # it can never fill the tile), Deflate (at most 1032 bytes a stored byte), and the same as
    # a two-level texture for the tile loader.
    side = 8192
    cases = [
        ("tiff_float_tile_count_past_file.tif", 1 << 30, 1, False),
        ("tiff_float_tile_16_bytes.tif", 16, 1, False),
        ("tiff_float_tile_deflate_16_bytes.tif", 16, 8, False),
        ("tiff_float_texture_tile_past_file.tif", 1 << 30, 1, True),
        ("tiff_float_texture_tile_16_bytes.tif", 16, 1, True),
    ]
    for name, count, compression, texture in cases:
        write(os.path.join(HOSTILE, name), float_rgba_tile(side, side, count, compression, texture))


def hostile_tiffs_without_data():
    # The float tile over a codec number libtiff does not know (no bound on what 16 bytes
    # decode to), and a grey + alpha image of 16 x 2097152 pixels in Deflate strips of 8 rows
    # whose only stored strip is one compressed strip of zeros (the other 262143 have no bytes).
    write(
        os.path.join(HOSTILE, "tiff_float_tile_unknown_codec.tif"),
        float_rgba_tile(8192, 8192, 16, compression=1281),
    )
    strip = zlib.compress(bytes(16 * 2 * 8))
    entries = {
        256: (LONG, [16]),
        257: (LONG, [1 << 21]),
        258: (SHORT, [8, 8]),
        259: (SHORT, [8]),
        262: (SHORT, [1]),
        273: (LONG, ["payload+0"]),
        277: (SHORT, [2]),
        278: (LONG, [8]),
        279: (LONG, [len(strip)]),
        284: (SHORT, [1]),
        338: (SHORT, [2]),
    }
    write(os.path.join(HOSTILE, "tiff_tall_strips_without_bytes.tif"), tiff_directories([entries], strip))


# --- PSD: an RGB 30000 x 30000 document whose PackBits merged image holds only its row counts.


def hostile_psd():
    side, channels = 30000, 3
    out = b"8BPS" + struct.pack(">H", 1) + bytes(6)
    out += struct.pack(">HIIHH", channels, side, side, 8, 3)
    out += struct.pack(">III", 0, 0, 0)  # colour mode data, resources, layers and masks
    out += struct.pack(">H", 1)  # PackBits
    out += struct.pack(">H", 2) * (channels * side)
    out += bytes([0x81, 0x00]) * 4
    write(os.path.join(HOSTILE, "psd_30000_packbits.psd"), out)


# --- TGA: an 18-byte true-colour header of 16384 x 16384 pixels and nothing else.


def tga_header(depth, width=16384, height=16384, kind=2):
    return struct.pack("<BBBHHBHHHHBB", 0, 0, kind, 0, 0, 0, 0, 0, width, height, depth, 0)


def hostile_tgas():
    for depth in range(8):
        write(os.path.join(HOSTILE, "tga_depth%d.tga" % depth), tga_header(depth))
    # The same under other names: the extension's loader refuses it, detection by content
    # finds the TGA loader.
    write(os.path.join(HOSTILE, "tga_depth0_named.psd"), tga_header(0))
    write(os.path.join(HOSTILE, "tga_depth7_named.dds"), tga_header(7))


# --- JPEG: a baseline grey 18241 x 11860 frame with one-code Huffman tables (every block is
# "DC 0, end of block"), a few hundred bytes of entropy data, then the end-of-image marker in
# the middle of the first block row.


def segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def hostile_jpeg():
    width, height = 18241, 11860
    out = b"\xff\xd8"
    out += segment(0xDB, bytes([0]) + bytes([1] * 64))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0]))
    one_code = bytes([1] + [0] * 15) + bytes([0])
    out += segment(0xC4, bytes([0x00]) + one_code)
    out += segment(0xC4, bytes([0x10]) + one_code)
    out += segment(0xDA, bytes([1, 1, 0x00, 0, 63, 0]))
    out += bytes(503 - len(out) - 2)
    out += b"\xff\xd9"
    write(os.path.join(HOSTILE, "jpeg_marker_in_scan.jpg"), out)


# --- OpenEXR: a header whose first attribute claims 1.8 GB.


def hostile_exr():
    out = bytes([0x76, 0x2F, 0x31, 0x01]) + struct.pack("<I", 2)
    out += b"comments\0string\0" + struct.pack("<i", 1800000000)
    out += b"x" * (497 - len(out))
    write(os.path.join(HOSTILE, "exr_huge_attribute.exr"), out)


def hostile_pics():
    # 20000 packets without a channel over 256 x 256 pixels.
    write(os.path.join(HOSTILE, "pic_mask0.pic"), pic(256, 256, [(8, 0, 0)] * 20000))
    write(os.path.join(HOSTILE, "pic_zero_size.pic"), pic(0, 0, [(8, 0, 0xE0)]))


def main():
    os.makedirs(HOSTILE, exist_ok=True)
    grey_alpha_tiff()
    hostile_tiffs()
    hostile_float_tiles()
    hostile_tiffs_without_data()
    hostile_psd()
    hostile_tgas()
    hostile_jpeg()
    hostile_exr()
    hostile_pics()


if __name__ == "__main__":
    main()
