#pragma once

// Objects a process offers for server classes itself. Activation asks this table before it looks for a
// server program, so a test (or the program) can put its own object behind a client component.

#include <QHash>
#include <QUuid>
#include <functional>

#include "OleTypes.h"

namespace platform::ole {

class ClassTable {
 public:
  using Factory = std::function<DispatchPtr()>;

  // Registers (or replaces) the factory of a class.
  void Register(const QUuid &clsid, Factory factory);
  void Unregister(const QUuid &clsid);
  bool IsRegistered(const QUuid &clsid) const { return factories_.contains(clsid); }
  // A new object of the class; nullptr when the class is not in the table or its factory gives none.
  DispatchPtr Create(const QUuid &clsid) const;

 private:
  QHash<QUuid, Factory> factories_;
};

}  // namespace platform::ole
