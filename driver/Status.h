// DataCom's status codes and their names are part of the public header, so
// that the driver, its tests and a host's trace name each code alike.
#ifndef OSTREVAN_STATUS_H
#define OSTREVAN_STATUS_H

#include "../include/ostrevan/ostrevan.h"

#endif
