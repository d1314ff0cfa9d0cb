"""The frame codec a user writes in Python: CRC-8 by table, SLIP by hand."""

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD


def _crc8_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        table.append(crc)
    return table


CRC8_TABLE = _crc8_table()


def crc8(data):
    crc = 0
    for byte in data:
        crc = CRC8_TABLE[crc ^ byte]
    return crc


def encode_frame(payload):
    frame = bytearray()
    for byte in bytes(payload) + bytes((crc8(payload),)):
        if byte == END:
            frame += bytes((ESC, ESC_END))
        elif byte == ESC:
            frame += bytes((ESC, ESC_ESC))
        else:
            frame.append(byte)
    frame.append(END)
    return bytes(frame)


def decode_frame(raw):
    decoded = bytearray()
    escaped = False
    for byte in raw:
        if byte == END:
            break
        if byte == ESC:
            escaped = True
        elif escaped and byte == ESC_END:
            decoded.append(END)
            escaped = False
        elif escaped and byte == ESC_ESC:
            decoded.append(ESC)
            escaped = False
        else:
            decoded.append(byte)
    return bytes(decoded)


def check_reply(reply):
    """The payload of a decoded reply; raises for a signal or a bad frame."""
    if len(reply) == 1 and reply[0] > 0x80:
        raise RuntimeError(f"signal {reply[0]}")
    if len(reply) < 3 or crc8(reply) != 0:
        raise RuntimeError("bad reply")
    return reply[2:-1]
