#pragma once

// The floor of any tool whose line lives in another process, as ours must: a client sends each request
// over a Unix socket to a relay process that owns the pseudo-terminal; the relay writes it, waits for the
// answer (or the answer time, attempt by attempt) and sends back what came. Nothing else: no event loop,
// no protocol, no threads. What the whole tool costs above this is ours; what this costs above a client
// on the line itself (libmodbus) is the process boundary, paid once per address.

#include <QString>

struct RelayRun {
  double ms = 0;
  double cpuClientMs = 0;
  double cpuRelayMs = 0;
  int answered = 0;
  QString error;  // not empty when the relay could not start or the line could not be opened
};

// Asks addresses 1..count in turn (0x2B/0x0E basic) at the line's speed, 8N1.
RelayRun RelaySweep(const QString &device, int baud, int count, int answerTimeoutMs, int attempts);

// The relay's own main, run as `lintaro_bench --relay-child FD DEVICE BAUD` by RelaySweep().
int RelayChild(int argc, char **argv);
