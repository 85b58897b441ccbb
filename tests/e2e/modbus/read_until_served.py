"""One Modbus TCP connection that reads holding register 100 again and again until the device
answers with its registers: the connection of a client that came while its device was away.
Prints "exception <code>" for each gateway exception (the first one at once, later ones only when
the code changes) and "registers <values>" for the answer, then ends.

usage: read_until_served.py PORT ATTEMPTS
Exit status 0 once the registers came, 1 when the attempts ran out or the connection failed."""
import socket
import struct
import sys
import time

from modbus_tcp_frames import READ_HOLDING, read_answer, read_holding_request

UNIT = 1
PAUSE_S = 0.1
TIMEOUT_S = 10


def main():
    port = int(sys.argv[1])
    attempts = int(sys.argv[2])
    last_code = None
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as sock:
        for attempt in range(attempts):
            transaction = attempt + 1
            sock.sendall(read_holding_request(transaction, UNIT, 100, 1))
            answer, _, _, pdu = read_answer(sock)
            if answer != transaction:
                print(f"answer under transaction id {answer} to request {transaction}", flush=True)
                return 1
            if pdu[0] == READ_HOLDING:
                print(f"registers {list(struct.unpack('>H', pdu[2:4]))}", flush=True)
                return 0
            if pdu[1] != last_code:
                last_code = pdu[1]
                print(f"exception {last_code}", flush=True)
            time.sleep(PAUSE_S)
    print("attempts ran out", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
