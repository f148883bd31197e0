#pragma once

#include <QString>
#include <QVariant>

// The device name as the result list shows it: without blanks and control characters around it, and
// cut after the second character that follows its third '.', so "Meter 2.10.7.1234 rev" becomes
// "Meter 2.10.7.12". A name with fewer than three dots, or fewer than two characters after the third,
// stays whole.
QString CutDeviceName(const QString &name);

// The text of an exchange's value. Values without a text of their own (none, null, lists, maps, error
// markers) give the empty text.
QString ExchangeValueText(const QVariant &value);
