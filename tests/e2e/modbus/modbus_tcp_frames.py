"""Plain Modbus TCP frames for the scripts that choose their own transaction ids: a read of
holding registers, and reading one answer off a socket; and what the scripts share around them."""
import socket
import struct
import threading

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


def serve_connections(port, serve):
    """Listens on 127.0.0.1:`port`, prints "listening" once it does, and runs serve(connection) on a
    thread of its own for every connection accepted, without end."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen()
    print("listening", flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()
