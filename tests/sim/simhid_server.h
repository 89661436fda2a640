// Control socket of the LD_PRELOAD form (corvane-simhid); see simprotocol.h.

#pragma once

namespace sim {

// Starts serving $CORVANE_SIM_SOCKET on the first call; later calls return at
// once. Without the variable nothing is served and the device stays detached.
// $CORVANE_SIM_ATTACHED=1 starts the device attached, for tests of a program
// that finds the device already plugged in.
void ensureControlServer();

} // namespace sim
