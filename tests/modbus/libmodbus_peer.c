/* libmodbus server for the client tests and benchmarks.
 *   libmodbus_peer tcp <port-file>
 *   libmodbus_peer rtu <device> <baud>
 * Serves unit 1 with the same contents as the pymodbus peer. */
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* All 65536 entries of each table follow the pattern_* formulas in peer_util.h, cut to 16 bits. */
static void fill(modbus_mapping_t* m) {
    for (int i = 0; i < 65536; ++i) {
        m->tab_bits[i] = (i % 3) == 0;
        m->tab_input_bits[i] = (i % 5) == 0;
        m->tab_registers[i] = (uint16_t)(i * 7 + 3);
        m->tab_input_registers[i] = (uint16_t)(i * 11 + 5);
    }
}

/* -1 from modbus_receive ends the session; any other non-positive result keeps waiting for the
   next request. */
static void serve(modbus_t* ctx, modbus_mapping_t* map) {
    uint8_t query[MODBUS_MAX_ADU_LENGTH];
    for (;;) {
        int rc = modbus_receive(ctx, query);
        if (rc > 0) {
            modbus_reply(ctx, query, rc, map);
        } else if (rc == -1) {
            return;
        }
    }
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    modbus_mapping_t* map = modbus_mapping_new(65536, 65536, 65536, 65536);
    if (!map) return 1;
    fill(map);
    if (strcmp(argv[1], "tcp") == 0) {
        /* Port 0 lets the system choose a free port, which getsockname reads back. */
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
        int s = modbus_tcp_listen(ctx, 1);
        if (s < 0) return 1;
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        getsockname(s, (struct sockaddr*)&addr, &len);
        char tmp[4096];
        /* The port is written under a .tmp name and then renamed. A waiter polling for the port
           file never reads it half written. */
        snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
        FILE* f = fopen(tmp, "w");
        if (!f) return 1;
        fprintf(f, "%u", (unsigned)ntohs(addr.sin_port));
        fclose(f);
        rename(tmp, argv[2]);
        /* One client at a time: after a session ends its socket is closed and the next connection
           is accepted. */
        for (;;) {
            if (modbus_tcp_accept(ctx, &s) < 0) return 1;
            serve(ctx, map);
            modbus_close(ctx);
        }
    }
    if (strcmp(argv[1], "rtu") == 0 && argc >= 4) {
        modbus_t* ctx = modbus_new_rtu(argv[2], atoi(argv[3]), 'N', 8, 1);
        if (!ctx) return 1;
        modbus_set_slave(ctx, 1);
        if (modbus_connect(ctx) != 0) return 1;
        /* There is no exit path; the RTU peer runs until its Peer terminates it. */
        for (;;) {
            uint8_t query[MODBUS_MAX_ADU_LENGTH];
            int rc = modbus_receive(ctx, query);
            if (rc > 0) modbus_reply(ctx, query, rc, map);
        }
    }
    return 2;
}
