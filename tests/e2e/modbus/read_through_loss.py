"""One Modbus TCP connection that reads holding register 100 back to back for a while, with one
request in flight at a time: the connection of a client that stays while its device leaves and its
owner lets go of it. Prints "serving" once the first registers came, and at the end how many
requests got registers and how many each exception code, then "ok".

usage: read_through_loss.py PORT SECONDS ANSWER_WAIT_SECONDS
Exit status 0 when every request got its answer within ANSWER_WAIT_SECONDS; 1 when one did not,
an answer came under another transaction id, or the connection failed."""
import collections
import socket
import struct
import sys
import time

from modbus_tcp_frames import READ_HOLDING, read_answer, read_holding_request

UNIT = 1


def main():
    port = int(sys.argv[1])
    seconds = float(sys.argv[2])
    answer_wait = float(sys.argv[3])
    counts = collections.Counter()
    end = time.monotonic() + seconds
    transaction = 0
    with socket.create_connection(("127.0.0.1", port), timeout=answer_wait) as sock:
        while time.monotonic() < end:
            transaction = transaction % 0xFFFF + 1
            sock.sendall(read_holding_request(transaction, UNIT, 100, 1))
            try:
                answer, _, _, pdu = read_answer(sock)
            except socket.timeout:
                print(f"no answer to request {transaction} within {answer_wait} s; so far "
                      f"{dict(counts)}", flush=True)
                return 1
            if answer != transaction:
                print(f"answer under transaction id {answer} to request {transaction}", flush=True)
                return 1
            if pdu[0] == READ_HOLDING:
                if counts["registers"] == 0:
                    print("serving", flush=True)
                counts["registers"] += 1
            else:
                counts[f"exception {pdu[1]}"] += 1
    for name, count in sorted(counts.items()):
        print(f"{name}: {count}", flush=True)
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
