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


def run_checks(checks):
    """Runs (name, check, passed text) triples, where a check returns None or what failed; prints
    "<name>: <what failed or passed text>" for each, then "ok" or "failed". Returns the exit
    status, 0 when every check passed."""
    failed = False
    for name, check, passed in checks:
        try:
            failure = check()
        except (OSError, ConnectionError) as error:
            failure = str(error)
        print(f"{name}: {failure or passed}", flush=True)
        failed = failed or bool(failure)
    print("failed" if failed else "ok", flush=True)
    return 1 if failed else 0
