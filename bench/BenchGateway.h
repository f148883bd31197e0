#pragma once

// The gateway case: ms per answered address through ser2net, raw TCP and RFC 2217, against the same
// simulated line opened directly.

#include <QTextStream>
#include <functional>

#include "BenchLines.h"

// msPerAnswered sweeps a line's addresses through the server and gives the ms per answered address, or a
// negative value when the channel did not open or nothing answered. Prints a table; a line saying why
// when ser2net is not installed.
void GatewayCase(QTextStream &out, const Line &line, int rounds,
                 const std::function<double(const Line &)> &msPerAnswered);
