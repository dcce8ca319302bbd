// Placeholder until the queues land.
#include "../driver/Ostrevan"

int Ostrevan::AddListOnceReadVar(PlcVar*, int) { return 0; }
int Ostrevan::AddListWriteVar(const PlcVar*, int) { return 0; }
