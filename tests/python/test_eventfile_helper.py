"""The pure-Python framing helper must itself be right before it is used to
judge the module: the published CRC-32C vectors and the empty record."""

import eventfile


def test_crc32c_vectors():
    assert eventfile.crc32c(b"123456789") == 0xE3069283
    assert eventfile.masked_crc(b"123456789") == 0xC78AB0E5
    assert eventfile.masked_crc(b"abc") == 0x21F1576E
    assert eventfile.masked_crc(b"") == 0xA282EAD8


def test_empty_record_bytes():
    assert eventfile.record(b"") == bytes.fromhex("0000000000000000" "29039807" "d8ea82a2")
