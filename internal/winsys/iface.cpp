#include "internal/winsys/iface.h"
