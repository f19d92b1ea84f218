#pragma once

#include <nats/nats.h>

#include "bus/bus.h"

namespace bus {

// Applies credentials and TLS settings to NATS connection options; nothing when none are set.
natsStatus ApplySecurity(natsOptions* opts, const Security& sec);

}  // namespace bus
