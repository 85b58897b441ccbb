"""A Modbus TCP device for the end-to-end tests: a pymodbus server on 127.0.0.1:<port> whose
holding register i starts at i (registers 0..999, unit 1)."""
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartTcpServer

REGISTERS = 1000


def main():
    port = int(sys.argv[1])
    block = ModbusSequentialDataBlock(0, list(range(REGISTERS)))
    context = ModbusServerContext(slaves=ModbusSlaveContext(hr=block, zero_mode=True), single=True)
    print("listening", flush=True)
    StartTcpServer(context=context, address=("127.0.0.1", port))


if __name__ == "__main__":
    main()
