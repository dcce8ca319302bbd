// Placeholder until reply handling lands.
#include "Ostrevan"

PlcVar* Ostrevan::DataCom(const QByteArray*, int) { return nullptr; }
