// Placeholder until the kernel backends land: the backend name only.
#include "tessel.h"

extern "C" const char* tessel_backend_name(void) { return "scalar"; }
