// The tunnel's state kept in a small world-readable file beside the helper's socket, so that
// clients learn the truth when the helper is not there to answer (stopped, crashed, between a
// crash and its restart): whether the leak protection still holds traffic, and why.
//
// Written atomically (temporary file and rename, mode 0644) on every change of the state, and
// once more with `"helper":"stopped"` on a clean exit; never removed by the helper, so a crash
// leaves the last state with `"helper":"running"` and a pid that no longer runs. The socket's
// folder is a tmpfs (/run) in the packaged service: the marker ends with the boot, as the
// nftables table does. The folder is the socket's, already checked to be root's and closed to
// others, so nobody else can put anything in the marker's place.
#pragma once

#include "tunnel_state.h"

#include <QString>

namespace tunneld {

class StateMarker {
public:
    explicit StateMarker(QString path);

    [[nodiscard]] QString path() const { return m_path; }
    // Writes the state unless it is what the file already says. A failure is logged once
    // until a write succeeds again; the helper goes on serving either way.
    void write(const TunnelState &state, bool helperRunning);

private:
    QString m_path;
    QByteArray m_written;
    bool m_failing = false;
};

} // namespace tunneld
