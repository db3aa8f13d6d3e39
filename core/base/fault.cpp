/*
 * Defines fault, which throws a Fault carrying the given message.
 */
#include "base/fault.h"

namespace vantrel {

void fault(const std::string& message) { throw Fault(message); }

}  // namespace vantrel
