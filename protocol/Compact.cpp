// Placeholder until the compact builders land.
#include "../driver/Ostrevan"

void Ostrevan::BuildCompactWrite(const PlcVar&) {}
void Ostrevan::BuildCompactRead(const PlcVar&) {}
