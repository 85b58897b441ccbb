"""Modbus RTU slaves on a serial port for the end-to-end tests and the benchmark: a pymodbus serial
server with the RTU framer on PATH (one end of a pty pair), slaves 1 and 2 whose holding register i
starts at i (registers 0..999). Any other slave address is silent, as on a real bus. Prints
"serving <path>" once the port is open.

usage: rtu_slave.py PATH [BAUD [PARITY]]"""
import asyncio
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer

REGISTERS = 1000
SLAVES = (1, 2)


def slave():
    return ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(REGISTERS))),
                              zero_mode=True)


async def serve(path, baud, parity):
    context = ModbusServerContext(slaves={unit: slave() for unit in SLAVES}, single=False)
    server = ModbusSerialServer(context, ModbusRtuFramer, port=path, baudrate=baud,
                                parity=parity, stopbits=1, bytesize=8,
                                ignore_missing_slaves=True, broadcast_enable=True)
    await server.start()
    if server.transport is None:
        print(f"cannot open {path}", flush=True)
        sys.exit(1)
    print(f"serving {path}", flush=True)
    while server.transport is not None:
        await asyncio.sleep(0.2)
    print("port closed", flush=True)


def main():
    path = sys.argv[1]
    baud = int(sys.argv[2]) if len(sys.argv) > 2 else 9600
    parity = sys.argv[3] if len(sys.argv) > 3 else "E"
    asyncio.run(serve(path, baud, parity))


if __name__ == "__main__":
    main()
