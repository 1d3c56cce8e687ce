#!/usr/bin/python3
"""The peer of the tag benchmark: reads album artist, artist and album of every file named
on standard input with mutagen, and prints the number of files, the number that gave both
an artist and an album, and the seconds taken."""
import sys
import time

import mutagen

KEYS = {
    "albumartist": ("TPE2", "ALBUMARTIST", "aART"),
    "artist": ("TPE1", "ARTIST", "\xa9ART"),
    "album": ("TALB", "ALBUM", "\xa9alb"),
}


def first(tags, names):
    for name in names:
        for key in (name, name.lower()):
            if key in tags:
                value = tags[key]
                value = getattr(value, "text", value)
                return str(value[0]) if value else ""
    return None


def main():
    paths = [line.rstrip("\n") for line in sys.stdin if line.strip()]
    start = time.perf_counter()
    named = 0
    for path in paths:
        f = mutagen.File(path)
        if f is None or f.tags is None:
            continue
        artist = first(f.tags, KEYS["albumartist"])
        if artist is None:
            artist = first(f.tags, KEYS["artist"])
        album = first(f.tags, KEYS["album"])
        if artist and artist.strip() and album and album.strip():
            named += 1
    print(len(paths), named, "%.6f" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
