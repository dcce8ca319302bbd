// Placeholder until the DLE-framed builders land.
#include "../driver/Ostrevan"

void Ostrevan::BuildReadRequest(const PlcVar&) {}
void Ostrevan::BuildWordRead(const PlcVar&) {}
void Ostrevan::BuildBitRead(const PlcVar&) {}
void Ostrevan::BuildWriteRequest(const PlcVar&) {}
void Ostrevan::BuildWordWrite(const PlcVar&) {}
void Ostrevan::BuildBitWrite(const PlcVar&) {}
int Ostrevan::CheckReply(const QByteArray&, int) const { return 0; }
bool Ostrevan::IsCompleteReply(const QByteArray&) const { return false; }
