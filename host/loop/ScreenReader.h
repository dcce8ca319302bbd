// An operator screen for a soak: reads every polled variable from the
// driver's image on a thread of its own, as a panel's screens do while the
// communication thread runs, and keeps each distinct value it saw at each
// device, from the device's first change away from the empty image's 0. A
// value the PLC never held and the host never wrote is a wrong value on a
// screen, however briefly it stood in the image.
#ifndef OSTREVAN_HOST_SCREENREADER_H
#define OSTREVAN_HOST_SCREENREADER_H

#include "loop/DriverApi.h"
#include "config/VarNotation.h"

#include <QVector>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace host {

class ScreenReader {
public:
    ScreenReader(const DriverApi& api, const QVector<VarRef>& vars, int station, int periodMs);
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    void start();
    void stop();  // joins the thread; what it saw may be read afterwards

    long long reads() const { return reads_; }
    // The values seen at device i of variable v, ascending.
    std::vector<std::uint16_t> seen(int v, int i) const;

private:
    void loop();
    void readOnce();

    const DriverApi& api_;
    const QVector<VarRef> vars_;  // a copy: the loop may rebuild its list meanwhile
    const int station_;
    const int periodMs_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    long long reads_ = 0;
    // One flag per value a device can show, set aside whole at the start:
    // however long the run, what the reader keeps does not grow.
    std::vector<std::vector<std::vector<bool>>> seen_;
    std::vector<std::vector<int>> last_;  // the last value seen, -1 while the device shows the empty image
};

}  // namespace host

#endif
