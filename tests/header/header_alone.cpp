// The public header alone, as a host's first line: it must compile without
// anything before it, in every language standard a host may use.
#include <ostrevan/ostrevan.h>
