"""Sends Modbus TCP requests with bad headers whose payloads read as requests from inside, each on
a connection of its own, and checks that the server closes every such connection without an
answer and that the device saw none of it: over a fresh connection, holding register i still
holds i (as modbus_device.py serves them) and the answers come under their own transaction ids.

usage: bad_headers.py PORT
Prints one line per check and "ok"; exit status 0 when every check passed."""
import socket
import struct
import sys

from modbus_tcp_frames import READ_HOLDING, read_answer, read_holding_request, run_checks

UNIT = 1
BAD_PROTOCOL_ID = 1
WRITE_MULTIPLE = 0x10
TIMEOUT_S = 10


def write_multiple_request(transaction, protocol, unit, start, values):
    pdu = struct.pack(f">BHHB{len(values)}H", WRITE_MULTIPLE, start, len(values), 2 * len(values),
                      *values)
    return struct.pack(">HHHB", transaction, protocol, len(pdu) + 1, unit) + pdu


# Registers 100..104 under protocol id 1; from offset 11 on, its bytes read as a request with
# protocol id 0: "write single register 5 = 0x1234".
FORGING_WRITE = write_multiple_request(1, BAD_PROTOCOL_ID, UNIT, 100,
                                       [0x0000, 0x0006, 0x0106, 0x0005, 0x1234])
# A read of register 0 under protocol id 1; from offset 7 on, its bytes and the valid reads behind
# it read as one request of 262 bytes.
BAD_READ = struct.pack(">HHHBBHH", 7, BAD_PROTOCOL_ID, 6, UNIT, READ_HOLDING, 0, 1)
READS_BEHIND = 25


def closed_without_answer(port, pieces):
    """Whether the server closes the connection after `pieces`, each sent on its own, unanswered."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as sock:
        try:
            for piece in pieces:
                sock.sendall(piece)
        except (ConnectionResetError, BrokenPipeError):
            pass  # closed while the later pieces were on their way; what came back still counts
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                received += chunk
        except ConnectionResetError:
            pass
        except socket.timeout:
            return "still open"
    return None if not received else f"answered {received.hex()}"


def registers_untouched(port):
    checks = [(0x2001, 5, 1), (0x2002, 100, 5), (0x2003, 0, 1)]
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as sock:
        for transaction, start, count in checks:
            sock.sendall(read_holding_request(transaction, UNIT, start, count))
            answer, protocol, unit, pdu = read_answer(sock)
            if (answer, protocol, unit) != (transaction, 0, UNIT) or pdu[0] != READ_HOLDING:
                return f"read {start}: answer {answer:#06x} protocol {protocol} unit {unit}"
            values = list(struct.unpack(f">{count}H", pdu[2:]))
            if values != list(range(start, start + count)):
                return f"read {start}: {values}"
    return None


def main():
    port = int(sys.argv[1])
    valid_reads = [read_holding_request(0x0100 + i, UNIT, 0, 1) for i in range(READS_BEHIND)]
    return run_checks([
        ("forging write", lambda: closed_without_answer(port, [FORGING_WRITE]), "closed"),
        ("bad read and valid reads", lambda: closed_without_answer(port, [BAD_READ] + valid_reads),
         "closed"),
        ("registers untouched", lambda: registers_untouched(port), "passed"),
    ])


if __name__ == "__main__":
    sys.exit(main())
