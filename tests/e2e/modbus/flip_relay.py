"""A faulty stretch of RS-485 cable for the end-to-end tests: copies bytes between two serial ports
(ends of two pty pairs), the master's side MASTER_PATH and the slave's side SLAVE_PATH. Requests go
through unchanged; the answer to every request that starts at register CORRUPT_ADDRESS has one
byte flipped, so its CRC no longer matches. Prints "relaying" once both ports are open.

usage: flip_relay.py MASTER_PATH SLAVE_PATH CORRUPT_ADDRESS"""
import os
import select
import sys
import termios
import tty


def open_raw(path):
    descriptor = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(descriptor, termios.TCSANOW)
    return descriptor


def main():
    master = open_raw(sys.argv[1])
    slave = open_raw(sys.argv[2])
    corrupt_address = int(sys.argv[3])
    corrupt_next_answer = False
    print("relaying", flush=True)
    while True:
        ready, _, _ = select.select([master, slave], [], [])
        if master in ready:
            request = os.read(master, 512)
            if not request:
                return
            # Address, function code, start register (big-endian), ...
            if len(request) >= 4 and int.from_bytes(request[2:4], "big") == corrupt_address:
                corrupt_next_answer = True
            os.write(slave, request)
        if slave in ready:
            answer = bytearray(os.read(slave, 512))
            if not answer:
                return
            if corrupt_next_answer:
                answer[-1] ^= 0x40
                corrupt_next_answer = False
            os.write(master, bytes(answer))


if __name__ == "__main__":
    main()
