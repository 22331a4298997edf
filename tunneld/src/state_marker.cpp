#include "state_marker.h"

#include "state_store.h"
#include "system_tools.h"

#include <QtDebug>

#include <unistd.h>

namespace tunneld {

StateMarker::StateMarker(QString path) : m_path(std::move(path))
{
}

void StateMarker::write(const TunnelState &state, bool helperRunning)
{
    const QByteArray text = markerText(state, helperRunning, ::getpid());
    if (text == m_written)
        return;
    try {
        // Clients read it after the helper is gone; a power cut ends the boot and the table.
        writeFileAtomically(m_path, text, 0644, Durability::ProcessDeath);
        m_written = text;
        m_failing = false;
    } catch (const SystemError &e) {
        if (!m_failing)
            qWarning().noquote() << "cannot keep the tunnel's state in" << m_path << "-"
                                 << e.message();
        m_failing = true;
    }
}

} // namespace tunneld
