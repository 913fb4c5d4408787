#!/usr/bin/python3
"""A Modbus RTU slave made with pymodbus, written without the tool's code:
an independent far end for the tool's tests. It answers one unit on a
serial device (one end of a socat pty pair), from a datastore that holds
exactly the registers given, each with the value given; any other
register is answered with exception 2 (illegal data address), another
unit not at all. It prints "ready" once it serves, and runs until killed.

    pymodbus_controller.py DEVICE UNIT ADDRESS=VALUE...
"""
import sys

from pymodbus.datastore import (ModbusServerContext, ModbusSlaveContext,
                                ModbusSparseDataBlock)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer


def main(argv):
    device, unit = argv[1], int(argv[2])
    registers = {}
    for item in argv[3:]:
        address, value = item.split("=")
        registers[int(address, 0)] = int(value, 0)
    # zero_mode: a request's address is the datastore's, not one more.
    slave = ModbusSlaveContext(hr=ModbusSparseDataBlock(registers), zero_mode=True)
    context = ModbusServerContext(slaves={unit: slave}, single=False)
    print("ready", flush=True)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=device,
                      baudrate=9600, ignore_missing_slaves=True)


if __name__ == "__main__":
    main(sys.argv)
