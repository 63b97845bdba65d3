#!/usr/bin/env python3
"""Expected hashValues results, computed from the published steps in plain 32-bit arithmetic:
prints STATE FIXED TEXT -> RESULT lines that core/hash_values_test.cpp holds."""
M = 0xFFFFFFFF


def mix(h, m):
    h ^= m
    h ^= (((h >> 8) ^ h) >> 15) ^ ((((h << 16) & M) ^ h) << 6 & M)
    return h & M


def hash_values(state, data, fixed):
    if fixed:
        h = 0x4FA7218A
    else:
        s1 = (state * 1103515245 + 12345) & M
        s2 = (s1 * 1103515245 + 12345) & M
        h = ((s2 & 0xFFFF0000) + (s1 >> 16)) & M
    words = len(data) // 4
    for i in range(words):
        w = int.from_bytes(data[4 * i:4 * i + 4], "little")
        m = ((((w >> 16) ^ w) >> 7) ^ ((((w << 3) & M) ^ w) << 10 & M) ^ w) + 0x3453AC46
        h = mix(h, m & M)
    for c in data[4 * words:]:
        m = ((((((c << 7) ^ c) << 3) ^ c) << 10) & M ^ c) + 0x3453AC46
        h = mix(h, m & M)
    return (((((h >> 16) ^ h) >> 7) ^ ((((h << 3) & M) ^ h) << 10 & M) ^ h) + 7) & M


for state, fixed, text in [(0, True, b""), (0, True, b"abcd"), (0, True, b"abcde"),
                           (12345, True, b"abcde"), (0, False, b""), (1, False, b"abc")]:
    print(state, int(fixed), text.decode(), "->", "0x%08X" % hash_values(state, text, fixed))
