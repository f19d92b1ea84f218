#pragma once

#include <string>

namespace testing_support {

// Writes a recorded session (JSON lines, as the AMI recorder keeps them) of `calls` answered calls
// between phones 2xx and 3xx, one starting every `gap_seconds`: each rings a second and talks
// two, then the callee hangs up, the PBX sends its Cdr, and the caller hangs up. Call k has the
// linked id "<first_id>.<k>".
void WriteAnsweredCalls(const std::string& path, int calls, double gap_seconds,
                        const std::string& first_id);

}  // namespace testing_support
