#pragma once

#include <QString>

// The text of an exchange result code as the result list shows it; empty for a code without a text.
QString MbcResToStr(int res);
