// Placeholder: written with the host layer.
#include "host.h"
