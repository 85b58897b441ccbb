"""Several pymodbus clients at once on one mapped port: each reads its own range and writes its own
register, in rounds, and checks it gets its own answers. Exit status 0 when every answer matched."""
import sys
import threading

from pymodbus.client import ModbusTcpClient

ROUNDS = 20


def run(port, index, failures):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    if not client.connect():
        failures.append(f"client {index}: no connection")
        return
    try:
        start = 100 + index * 10
        register = 500 + index
        for round_number in range(ROUNDS):
            read = client.read_holding_registers(start, 10, slave=1)
            if read.isError() or read.registers != list(range(start, start + 10)):
                failures.append(f"client {index} round {round_number}: read {read}")
                return
            value = index * 1000 + round_number
            written = client.write_register(register, value, slave=1)
            if written.isError():
                failures.append(f"client {index} round {round_number}: write {written}")
                return
            back = client.read_holding_registers(register, 1, slave=1)
            if back.isError() or back.registers != [value]:
                failures.append(f"client {index} round {round_number}: read back {back}")
                return
    finally:
        client.close()


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2])
    failures = []
    threads = [threading.Thread(target=run, args=(port, i, failures)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for failure in failures:
        print(failure)
    print("ok" if not failures else "failed", flush=True)
    sys.exit(0 if not failures else 1)


if __name__ == "__main__":
    main()
