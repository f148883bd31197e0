/*
 * Keeps one factory per class id and runs it on demand, so every Create() asks the factory anew.
 */
#include "ClassTable.h"

#include <utility>

namespace platform::ole {

// An empty factory removes the entry, so Create() never calls an empty function.
void ClassTable::Register(const QUuid &clsid, Factory factory) {
  if (factory)
    factories_.insert(clsid, std::move(factory));
  else
    factories_.remove(clsid);
}

void ClassTable::Unregister(const QUuid &clsid) {
  factories_.remove(clsid);
}

DispatchPtr ClassTable::Create(const QUuid &clsid) const {
  const auto it = factories_.constFind(clsid);
  if (it == factories_.constEnd()) return nullptr;
  // Copied: the factory may change the table.
  const Factory factory = it.value();
  return factory();
}

}  // namespace platform::ole
