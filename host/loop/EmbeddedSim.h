// --simulate: the PLC simulator on a thread of this process, serving the
// master end of a new pseudo-terminal. The host opens the other end by path,
// exactly as it would open a serial device.
#ifndef OSTREVAN_HOST_EMBEDDEDSIM_H
#define OSTREVAN_HOST_EMBEDDEDSIM_H

#include "config/Settings.h"

#include <QString>

#include <memory>

namespace host {

class EmbeddedSim {
public:
    EmbeddedSim();
    ~EmbeddedSim();  // stops the simulator and waits for its thread

    static bool available();
    // Starts serving; slavePath receives the device the host is to open.
    bool start(const SimSettings& sim, const SerialSettings& line, QString* slavePath, QString* error);
    void stop();
    QString statsLine() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

}  // namespace host

#endif
