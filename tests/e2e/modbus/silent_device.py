"""A Modbus TCP device that accepts connections, reads what it is sent and never answers. Prints
"listening" once it listens on the port given."""
import sys

from modbus_tcp_frames import serve_connections


def drain(connection):
    with connection:
        while connection.recv(4096):
            pass


def main():
    serve_connections(int(sys.argv[1]), drain)


if __name__ == "__main__":
    main()
