#!/usr/bin/python3
"""Modbus RTU through the server against the same slave read directly, in one run.

A socat pty pair stands in for the RS-485 line; a pymodbus RTU slave (tests/e2e/modbus/rtu_slave.py)
serves one end at the chosen speed. Two paths read 10 holding registers, one request at a time:

  direct   a pymodbus RTU client on the pty's other end
  gateway  a pymodbus Modbus TCP client on the real launcher's mapped client port; the slave
           behind calmnest-edge --serial on the pty's other end

The paths take turns for several rounds (so load from other work on the machine falls on both);
the table gives each round's requests/s and latency, then the medians, the ratio gateway/direct
and the time the gateway path adds per request, in character times of the line.

A pty moves bytes at memory speed whatever the baud rate: the figures measure the software on
both paths and the frame gaps both keep (1.75 ms above 19200 baud), not the wire.

usage: rtu_bench.py [--build DIR] [--seconds S] [--rounds R] [--baud B]
Run with /usr/bin/python3 (Debian's pymodbus). Every process it starts is stopped by its pid.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.pdu import ExceptionResponse

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEVICE_ID = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"
PASSWORD = "c2VjcmV0"
START, COUNT = 100, 10
# Pseudo-terminals refuse parity.
PARITY = "N"
WAIT = 20.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


class Processes:
    """The processes the benchmark started; each is stopped by its own pid."""

    def __init__(self, work):
        self.work = work
        self.started = []

    def start(self, name, args, cwd=None):
        out = open(os.path.join(self.work, name + ".out"), "wb")
        process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                   cwd=cwd or self.work)
        self.started.append(process)
        return process

    def output(self, name):
        with open(os.path.join(self.work, name + ".out"), "rb") as out:
            return out.read().decode(errors="replace")

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def start_bus(procs, baud):
    edge_link = os.path.join(procs.work, "edge")
    slave_link = os.path.join(procs.work, "slave")
    procs.start("socat", ["socat", f"pty,raw,echo=0,link={edge_link}",
                          f"pty,raw,echo=0,link={slave_link}"])
    wait_for(lambda: os.path.exists(edge_link) and os.path.exists(slave_link), "the pty pair")
    procs.start("slave", ["/usr/bin/python3", os.path.join(SOURCE, "tests/e2e/modbus/rtu_slave.py"),
                          slave_link, str(baud), PARITY])
    wait_for(lambda: "serving" in procs.output("slave"), "the RTU slave")
    return edge_link


def start_server(procs, build):
    run = os.path.join(procs.work, "server")
    os.makedirs(os.path.join(run, "database"))
    os.makedirs(os.path.join(run, "tls"))
    shutil.copy(os.path.join(SOURCE, "database/create_db.sql"), os.path.join(run, "database"))
    os.symlink(os.path.join(build, "modules"), os.path.join(run, "modules"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=bench",
                    "-keyout", os.path.join(run, "tls/server.key"),
                    "-out", os.path.join(run, "tls/server.crt")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ports = {name: free_port() for name in ("device", "client", "device_tls", "client_tls",
                                              "self_check", "modbus_device", "modbus_client")}
    with open(os.path.join(run, "settings.ini"), "w", encoding="utf-8") as settings:
        settings.write(
            f"[General]\nDEVICE_PORT={ports['device']}\nCLIENT_PORT={ports['client']}\n"
            f"DEVICE_SSL_PORT={ports['device_tls']}\nCLIENT_SSL_PORT={ports['client_tls']}\n"
            f"GUI_UPDATE_PERIOD=0\n"
            f"[SelfCheck]\nHTTP_PORT={ports['self_check']}\n"
            f"[Logger]\nMIN_LOG_LEVEL=INFO\nMAX_LOG_SIZE_MB=10\n"
            f"[Network]\nBIND_ADDRESS=127.0.0.1\nTLS_CERT_FILE=tls/server.crt\n"
            f"TLS_KEY_FILE=tls/server.key\n"
            f"[ModbusTcp]\nDEVICE_PORT={ports['modbus_device']}\n"
            f"CLIENT_PORTS={ports['modbus_client']}={DEVICE_ID}\n")
    procs.start("launcher", [os.path.join(build, "bin/launcher")], cwd=run)
    return ports


def start_edge(procs, build, ports, edge_link, baud):
    procs.start("edge", [os.path.join(build, "bin/calmnest-edge"),
                         "--port", str(ports["modbus_device"]), "--id", DEVICE_ID,
                         "--password", PASSWORD, "--serial", edge_link, "--baud", str(baud),
                         "--parity", PARITY])


def read_loop(client, seconds):
    """Reads for `seconds`; the number of good answers and every latency in microseconds."""
    latencies = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.perf_counter()
        answer = client.read_holding_registers(START, COUNT, slave=1)
        took = time.perf_counter() - began
        if answer.isError() or answer.registers != list(range(START, START + COUNT)):
            raise RuntimeError(f"bad answer: {answer}")
        latencies.append(took * 1e6)
    return latencies


def gateway_ready(port):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=2, retries=0)
    try:
        if not client.connect():
            return False
        answer = client.read_holding_registers(START, 1, slave=1)
        return not isinstance(answer, ExceptionResponse) and not answer.isError()
    except Exception:  # pylint: disable=broad-except
        return False
    finally:
        client.close()


def run_direct(edge_link, baud, seconds):
    client = ModbusSerialClient(port=edge_link, framer=ModbusRtuFramer, baudrate=baud,
                                parity=PARITY, stopbits=1, bytesize=8, timeout=1)
    if not client.connect():
        raise RuntimeError("the direct client cannot open the pty")
    try:
        return read_loop(client, seconds)
    finally:
        client.close()


def run_gateway(port, seconds):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    if not client.connect():
        raise RuntimeError("the gateway client cannot connect")
    try:
        return read_loop(client, seconds)
    finally:
        client.close()


def row(path, round_number, latencies, seconds):
    rate = len(latencies) / seconds
    return (f"| {path} | {round_number} | {len(latencies)} | {rate:.0f} | "
            f"{statistics.mean(latencies):.0f} | {statistics.median(latencies):.0f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baud", type=int, default=115200)
    options = parser.parse_args()
    build = os.path.abspath(options.build)

    work = tempfile.mkdtemp(prefix="rtu-bench-")
    procs = Processes(work)
    try:
        edge_link = start_bus(procs, options.baud)
        ports = start_server(procs, build)
        wait_for(lambda: _listening(ports["modbus_client"]), "the launcher's Modbus client port")
        # The pty end is shared in turns: the edge holds it during gateway rounds only.
        rates = {"direct": [], "gateway": []}
        p50s = {"direct": [], "gateway": []}
        print(f"Modbus RTU at {options.baud} 8{PARITY}1 on a pty, read of {COUNT} registers, "
              f"1 client, {options.seconds:g} s per round\n")
        print("| path | round | requests | req/s | mean µs | p50 µs |")
        print("|---|---|---|---|---|---|")
        for round_number in range(1, options.rounds + 1):
            latencies = run_direct(edge_link, options.baud, options.seconds)
            rates["direct"].append(len(latencies) / options.seconds)
            p50s["direct"].append(statistics.median(latencies))
            print(row("direct", round_number, latencies, options.seconds), flush=True)

            start_edge(procs, build, ports, edge_link, options.baud)
            edge = procs.started[-1]
            wait_for(lambda: gateway_ready(ports["modbus_client"]), "the edge's registration")
            latencies = run_gateway(ports["modbus_client"], options.seconds)
            rates["gateway"].append(len(latencies) / options.seconds)
            p50s["gateway"].append(statistics.median(latencies))
            print(row("server + edge", round_number, latencies, options.seconds), flush=True)
            edge.send_signal(signal.SIGINT)
            edge.wait(10)

        direct = statistics.median(rates["direct"])
        gateway = statistics.median(rates["gateway"])
        character_us = 10 * 1e6 / options.baud
        added_us = statistics.median(p50s["gateway"]) - statistics.median(p50s["direct"])
        print()
        print("| medians | direct req/s | server + edge req/s | ratio | p50 added µs | "
              "in characters |")
        print("|---|---|---|---|---|---|")
        print(f"| {options.rounds} rounds | {direct:.0f} | {gateway:.0f} | "
              f"{gateway / direct:.2f} | {added_us:+.0f} | {added_us / character_us:+.1f} |")
        # Request 8 bytes, answer 5 + 2 per register, a frame gap after each.
        characters = 8 + 5 + 2 * COUNT
        gap_us = 1750 if options.baud > 19200 else 3.5 * character_us
        wire_us = characters * character_us + 2 * gap_us
        print(f"\nOn a real {options.baud} 8{PARITY}1 line one such request and its answer take "
              f"{characters} characters and two frame gaps: {wire_us:.0f} µs, at most "
              f"{1e6 / wire_us:.0f} req/s.")
    except Exception as error:  # pylint: disable=broad-except
        print(f"rtu_bench: {error}", file=sys.stderr)
        for name in ("launcher", "edge", "slave", "socat"):
            path = os.path.join(work, name + ".out")
            if os.path.exists(path):
                print(f"--- {name}:\n{procs.output(name)[-2000:]}", file=sys.stderr)
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
