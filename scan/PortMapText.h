#pragma once

#include <QString>
#include <vector>

#include "PortList.h"

// --list-ports: one block per port of the map, with what the port list's tooltip knows of it (device,
// by-id name, USB ids, driver, the user's link) and whether this user may open it.
QString PortMapText(const std::vector<platform::serialcomm::PortEntry> &ports,
                    const PortDetailsSource &details);
