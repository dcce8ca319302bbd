// Placeholder until the read list lands.
#include "../driver/Ostrevan"

int Ostrevan::ReCreatReadVarList(const QList<HostVar>*) { return 0; }
int Ostrevan::AddListReadVar(const PlcVar*) { return 0; }
int Ostrevan::appendReadBlock(const PlcVar&) { return 0; }
