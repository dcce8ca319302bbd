// Whether a PLC echoes the request's sequence byte in its replies, learnt from
// the replies themselves, and so whether a reply that passed its check code is
// the answer to the pending request or a late answer to an earlier one.
//
// Only watched replies count: settled DLE-framed replies that passed their
// check code, to requests whose sequence byte was neither 0 nor doubled.
// Four echoes in a row arm the check; while it is armed a reply whose echo
// differs is refused. The third refusal in a row disarms it (another PLC may
// have been put on the line) and learning starts again. A PLC whose byte does
// not follow the sequence never arms it and is judged by the check code alone.
#ifndef OSTREVAN_PROTOCOL_ECHO_CHECK_H
#define OSTREVAN_PROTOCOL_ECHO_CHECK_H

namespace ostrevan {

class EchoCheck {
public:
    static constexpr int kEchoesToArm = 4;
    static constexpr int kRefusalsToDisarm = 3;

    // One watched reply whose header holds `echo` for a request sent with
    // `sequence`: true when it may be taken as that request's answer.
    bool accept(int echo, int sequence)
    {
        if (echo == sequence) {
            refusals_ = 0;
            if (!armed_ && ++echoes_ >= kEchoesToArm)
                armed_ = true;
            return true;
        }
        echoes_ = 0;
        if (!armed_)
            return true;
        if (++refusals_ >= kRefusalsToDisarm) {
            armed_ = false;
            refusals_ = 0;
        }
        return false;
    }

    bool armed() const { return armed_; }

private:
    int echoes_ = 0;    // watched matches in a row
    int refusals_ = 0;  // watched mismatches in a row while armed
    bool armed_ = false;
};

}  // namespace ostrevan

#endif
