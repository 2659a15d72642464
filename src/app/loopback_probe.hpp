// Connection probes on 127.0.0.1: the choice of a free port for the local
// service and the wait for it to accept connections. No data is ever sent.
#pragma once

namespace tavrel::app {

// The first port from start_port to start_port + 99 on which no TCP connection
// to 127.0.0.1 is accepted (0.1 s probes); start_port when none is free. The
// port is not reserved: another program may take it before the service binds.
int find_free_port(int start_port = 8100);

// True as soon as a TCP connection to 127.0.0.1:port is accepted; false when
// `timeout_seconds` of elapsed time (monotonic clock) have passed. Attempts
// have a 0.5 s connection time-out and are 0.2 s apart; one may begin just
// before the time is up. Looks at nothing but the port.
bool wait_for_server(int port, double timeout_seconds = 30.0);

}  // namespace tavrel::app
