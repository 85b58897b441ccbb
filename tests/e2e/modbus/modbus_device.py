"""A Modbus TCP device for the end-to-end tests: a pymodbus server on 127.0.0.1:<port> whose
holding register i starts at i (registers 0..999, unit 1). Port 0 lets the system pick a free one.
Prints "listening <port>" once the socket is bound and listening, never before."""
import asyncio
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer

REGISTERS = 1000


async def serve(port):
    block = ModbusSequentialDataBlock(0, list(range(REGISTERS)))
    context = ModbusServerContext(slaves=ModbusSlaveContext(hr=block, zero_mode=True), single=True)
    server = ModbusTcpServer(context=context, address=("127.0.0.1", port))
    task = asyncio.create_task(server.serve_forever())
    await asyncio.wait({server.serving, task}, return_when=asyncio.FIRST_COMPLETED)
    if task.done():
        task.result()  # the bind failed: its exception ends the program with a non-zero status
        sys.exit(1)
    bound = server.server.sockets[0].getsockname()[1]
    print(f"listening {bound}", flush=True)
    await task


def main():
    asyncio.run(serve(int(sys.argv[1])))


if __name__ == "__main__":
    main()
