"""Reads holding registers over plain Modbus TCP sockets with transaction ids of its own choosing,
all requests of a connection sent at once before any answer is read, and checks that every answer
carries its request's transaction id and the registers asked for (holding register i holds i, as
modbus_device.py serves them). Opens the connections one after the other, so that a balancer in
front of several servers hands each to another server.

usage: transaction_ids.py PORT CONNECTIONS
Prints one line per connection and "ok"; exit status 0 when every answer matched."""
import socket
import struct
import sys

from modbus_tcp_frames import READ_HOLDING, read_answer, read_holding_request, run_checks

# Ids at the edges of the 16-bit range and one that no counter reaches soon.
IDS = [0x0000, 0x0001, 0x7FFF, 0xBEEF, 0xFFFF]
UNIT = 1
TIMEOUT_S = 10


def check_connection(port, index):
    expected = {}
    requests = b""
    for position, transaction in enumerate(IDS):
        start = 100 + index * 40 + position * 7
        count = 1 + position
        requests += read_holding_request(transaction, UNIT, start, count)
        expected[transaction] = list(range(start, start + count))
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as sock:
        sock.sendall(requests)
        for _ in IDS:
            transaction, protocol, unit, pdu = read_answer(sock)
            if protocol != 0 or unit != UNIT:
                return f"protocol {protocol} unit {unit}"
            if transaction not in expected:
                return f"answer under transaction id {transaction:#06x}"
            values = expected.pop(transaction)
            if pdu[0] != READ_HOLDING or pdu[1] != 2 * len(values):
                return f"id {transaction:#06x}: pdu {pdu.hex()}"
            got = list(struct.unpack(f">{len(values)}H", pdu[2:]))
            if got != values:
                return f"id {transaction:#06x}: {got} instead of {values}"
    return None


def main():
    port = int(sys.argv[1])
    connections = int(sys.argv[2])
    return run_checks([(f"connection {index}", lambda index=index: check_connection(port, index),
                        f"{len(IDS)} answers matched") for index in range(connections)])


if __name__ == "__main__":
    sys.exit(main())
