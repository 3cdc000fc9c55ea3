"""Decodes the CBOR header of a lap file with cbor2 and prints it as JSON.

Usage: /usr/bin/python3 read_cbor_header.py <lap file>
Floats are printed as {"f64": "<16 hex digits>"} so their exact bits can be compared; keys keep
the order in which they appear in the bytes.
"""
import io
import json
import struct
import sys

import cbor2


def convert(value):
    if isinstance(value, float):
        return {"f64": struct.pack(">d", value).hex()}
    if isinstance(value, dict):
        return [[key, convert(item)] for key, item in value.items()]
    if isinstance(value, list):
        return [convert(item) for item in value]
    return value


def main():
    data = open(sys.argv[1], "rb").read()
    length = int.from_bytes(data[1:5], "little")
    stream = io.BytesIO(data[5:5 + length])
    header = cbor2.CBORDecoder(stream).decode()
    print(json.dumps({
        "format": data[0],
        "consumed_all": stream.tell() == length,
        "header": convert(header),
    }))


main()
