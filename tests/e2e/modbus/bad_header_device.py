"""A Modbus TCP device that answers every request under protocol id 1, with data that read as a
header from inside: the answer of a device that has lost its framing. Prints "listening" once it
listens on the port given."""
import struct
import sys

from modbus_tcp_frames import read_exact, serve_connections

BAD_PROTOCOL_ID = 1
# A read-holding answer of two registers, 0x0000 and 0x0006: from offset 7 on, its bytes read as a
# header with protocol id 0 and length 6, whose frame would take in the start of the next answer.
ANSWER_PDU = bytes([3, 4, 0, 0, 0, 6])


def serve(connection):
    with connection:
        try:
            while True:
                transaction, _, length, unit = struct.unpack(">HHHB", read_exact(connection, 7))
                read_exact(connection, length - 1)
                connection.sendall(struct.pack(">HHHB", transaction, BAD_PROTOCOL_ID,
                                               len(ANSWER_PDU) + 1, unit) + ANSWER_PDU)
        except (OSError, ConnectionError):
            pass


def main():
    serve_connections(int(sys.argv[1]), serve)


if __name__ == "__main__":
    main()
