/* One Modbus TCP read in one process, as a script would run it:
 *   perf_modbus_oneshot <host> <port> <unit> <address> <count>
 * prints the registers and exits 0. */
#include <modbus/modbus.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    modbus_t* ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
    if (!ctx) return 1;
    modbus_set_slave(ctx, atoi(argv[3]));
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return 1;
    }
    int count = atoi(argv[5]);
    uint16_t regs[125];
    int rc = modbus_read_registers(ctx, atoi(argv[4]), count, regs);
    if (rc == count) {
        for (int i = 0; i < count; ++i) printf(i ? ",%u" : "%u", regs[i]);
        printf("\n");
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return rc == count ? 0 : 1;
}
