#!/usr/bin/python3
"""A polling round as a plain pymodbus client does it: the 23 registers the
plug-in polls, read one at a time with function 3, ROUNDS times back to
back, then exit. bench/round.sh times the whole process.

    round_peer.py tcp HOST:PORT ROUNDS
    round_peer.py rtu-over-tcp HOST:PORT ROUNDS   RTU frames over TCP, no MBAP header
    round_peer.py rtu DEVICE BAUD ROUNDS
"""
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.transaction import ModbusRtuFramer

REGISTERS = (17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 30, 35, 36, 37, 38, 39, 40,
             52, 53, 54, 55, 59)


def main(argv):
    if argv[1] in ("tcp", "rtu-over-tcp"):
        host, port = argv[2].rsplit(":", 1)
        framing = {"framer": ModbusRtuFramer} if argv[1] == "rtu-over-tcp" else {}
        client = ModbusTcpClient(host, port=int(port), timeout=1, **framing)
        rounds = int(argv[3])
    else:
        client = ModbusSerialClient(argv[2], baudrate=int(argv[3]), timeout=1)
        rounds = int(argv[4])
    if not client.connect():
        sys.exit("round_peer.py: cannot connect")
    for _ in range(rounds):
        for register in REGISTERS:
            reply = client.read_holding_registers(register, 1, slave=1)
            if reply.isError():
                sys.exit(f"round_peer.py: register {register}: {reply}")
    client.close()


if __name__ == "__main__":
    main(sys.argv)
