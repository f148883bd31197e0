#pragma once

// A client as a developer would write it with libmodbus, for comparison: one call per address. Built only
// when the system has libmodbus (pkg-config); HaveLibmodbus() says whether it was.

#include <QString>

struct LibmodbusRun {
  double ms = 0;
  double cpuMs = 0;
  int answered = 0;
  QString error;  // not empty when the line could not be opened
};

bool HaveLibmodbus();

// Asks addresses 1..count in turn at the line's speed, 8N1, with a 500 ms answer timeout. serverId: Report
// Server ID (0x11) through modbus_report_slave_id; otherwise Read Device Identification (0x2B/0x0E basic),
// which libmodbus 3.1 cannot read: a raw send, and the answer read on libmodbus's own descriptor.
LibmodbusRun LibmodbusSweep(const QString &device, int baud, int count, bool serverId);
