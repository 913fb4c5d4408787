#!/usr/bin/python3
"""An instant software slave: Debian's pymodbus serving holding registers
0-99 of unit 1 as Modbus RTU on a serial device (one end of a socat pty
pair), answering as soon as a request is whole, with no wire time. The
registers hold VALUES (ADDRESS=VALUE,... ; every other one 0), e.g. what
the simulator holds, so that a poll takes the slave for the controller.

    slave_peer.py DEVICE BAUD [VALUES]
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer


def main(argv):
    logging.disable(logging.CRITICAL)
    values = [0] * 100
    if len(argv) > 3 and argv[3]:
        for pair in argv[3].split(","):
            address, value = pair.split("=")
            values[int(address)] = int(value)
    block = ModbusSequentialDataBlock(0, values)
    unit = ModbusSlaveContext(hr=block, zero_mode=True)
    # Unit 1 only: a request to another unit goes unanswered, as on a bus.
    context = ModbusServerContext(slaves={1: unit}, single=False)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=argv[1],
                      baudrate=int(argv[2]))


if __name__ == "__main__":
    main(sys.argv)
