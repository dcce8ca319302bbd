// Placeholder until the scheduler lands.
#include "Ostrevan"

ComPacket* Ostrevan::ComCommunication() { return nullptr; }
