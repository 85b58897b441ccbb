"""A Modbus TCP device that accepts connections, reads what it is sent and never answers. Prints
"listening" once it listens on the port given."""
import socket
import sys
import threading


def drain(connection):
    with connection:
        while connection.recv(4096):
            pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen()
    print("listening", flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=drain, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
