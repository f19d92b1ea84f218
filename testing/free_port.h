#pragma once

namespace testing_support {

// A TCP port on loopback that was free a moment ago (bound, read back, released).
int FreePort();

}  // namespace testing_support
