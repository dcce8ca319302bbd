// Placeholder until the reply store lands.
#include "../driver/Ostrevan"

void Ostrevan::StoreReplyData(const QByteArray&) {}
