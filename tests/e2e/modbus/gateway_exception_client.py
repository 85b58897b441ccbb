"""One pymodbus read of a holding register on a mapped port; prints how pymodbus names the answer
("exception <code> <name>" or "registers <values>"). Exit status 0 when an answer came at all.

usage: gateway_exception_client.py PORT [UNIT]"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse, ModbusExceptions


def main():
    port = int(sys.argv[1])
    unit = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10, retries=0)
    if not client.connect():
        print("no connection")
        return 1
    try:
        answer = client.read_holding_registers(100, 1, slave=unit)
    except Exception as error:  # pylint: disable=broad-except
        print(f"no answer: {error}")
        return 1
    finally:
        client.close()
    if isinstance(answer, ExceptionResponse):
        print(f"exception {answer.exception_code} {ModbusExceptions.decode(answer.exception_code)}")
        return 0
    if answer.isError():
        print(f"no answer: {answer}")
        return 1
    print(f"registers {answer.registers}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
