"""Plain Modbus TCP frames for the scripts that choose their own transaction ids: a read of
holding registers, and reading one answer off a socket."""
import struct

READ_HOLDING = 3


def read_holding_request(transaction, unit, start, count):
    return struct.pack(">HHHBBHH", transaction, 0, 6, unit, READ_HOLDING, start, count)


def read_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {size} bytes")
        data += chunk
    return data


def read_answer(sock):
    """One answer: (transaction id, protocol id, unit, PDU)."""
    transaction, protocol, length, unit = struct.unpack(">HHHB", read_exact(sock, 7))
    return transaction, protocol, unit, read_exact(sock, length - 1)
