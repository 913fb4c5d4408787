/* A polling round as a plain libmodbus client does it: the 23 registers the
 * plug-in polls, read one at a time with function 3, ROUNDS times back to
 * back, then exit. bench/round.sh times the whole process.
 *
 *   round_peer tcp HOST PORT ROUNDS
 *   round_peer rtu DEVICE BAUD ROUNDS
 */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const int registers[] = {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 30,
                                35, 36, 37, 38, 39, 40, 52, 53, 54, 55, 59};

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: round_peer tcp HOST PORT ROUNDS | rtu DEVICE BAUD ROUNDS\n");
    return 64;
  }
  modbus_t* ctx = strcmp(argv[1], "tcp") == 0 ? modbus_new_tcp(argv[2], atoi(argv[3]))
                                              : modbus_new_rtu(argv[2], atoi(argv[3]), 'N', 8, 1);
  if (ctx == NULL || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    fprintf(stderr, "round_peer: cannot connect: %s\n", modbus_strerror(errno));
    return 69;
  }
  modbus_set_response_timeout(ctx, 1, 0);
  const int rounds = atoi(argv[4]);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sizeof registers / sizeof registers[0]; ++i) {
      uint16_t value;
      if (modbus_read_registers(ctx, registers[i], 1, &value) != 1) {
        fprintf(stderr, "round_peer: register %d: %s\n", registers[i], modbus_strerror(errno));
        return 1;
      }
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
