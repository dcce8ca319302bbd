// The records shared with the host runtime are defined once, in the public
// header the library installs; the driver's code uses that same definition.
#ifndef OSTREVAN_RECORDS_H
#define OSTREVAN_RECORDS_H

#include "../include/ostrevan/ostrevan.h"

#endif
