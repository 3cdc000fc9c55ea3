"""Decodes the CBOR header of many lap files with cbor2 and prints them as one JSON list.

Usage: /usr/bin/python3 read_lap_headers.py <lap file>...
Each entry: {"file", "format", "consumed_all", "header"} or {"file", "error"}. Floats are plain
JSON numbers (NaN and infinities as their text); an optional value ["some", x] stays as cbor2
gives it.
"""
import io
import json
import math
import sys

import cbor2


def convert(value):
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, dict):
        return {str(key): convert(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [convert(item) for item in value]
    return value


def read(path):
    try:
        data = open(path, "rb").read()
        if len(data) < 5:
            raise ValueError("only %d bytes" % len(data))
        length = int.from_bytes(data[1:5], "little")
        if 5 + length > len(data):
            raise ValueError("header runs past the end of the file")
        stream = io.BytesIO(data[5:5 + length])
        header = cbor2.CBORDecoder(stream).decode()
        return {"file": path, "format": data[0], "consumed_all": stream.tell() == length,
                "header": convert(header)}
    except Exception as e:  # every failure is a finding about that file
        return {"file": path, "error": "%s: %s" % (type(e).__name__, e)}


print(json.dumps([read(path) for path in sys.argv[1:]]))
