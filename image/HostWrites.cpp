// Placeholder until host writes land.
#include "../driver/Ostrevan"

int Ostrevan::SetRegisterData(const QString*, int, const QString*, int, const QByteArray*, int, int, int) { return 0; }
