// The helper's one non-interactive mode for the package's removal: it undoes everything its state
// folder records as the helper's own (policy rules, the interface, displaced routes, the resolver
// and NetworkManager's global DNS, replaced files), removes its leak-protection table and forgets
// the kept tunnel, so that nothing of it is left on a machine it is removed from and a later
// reinstall brings nothing back by itself. It touches nothing that is not recorded as ours: every
// record is checked as recovery after a crash checks it (TunnelManager::recover()).
//
// It runs where the service cannot: after the service was stopped, when the helper had crashed or
// its unit had failed, when NetworkManager was down at the last disconnect. It takes the state
// folder's lock, so it never runs beside a live helper.
#pragma once

#include <QString>

namespace tunneld {

class StateStore;
class TunnelManager;

struct UndoPaths {
    QString nftables; // libnftables, for the leak protection (Firewall)
    QString marker; // the helper's published state (state.json beside the socket)
};

// Exit status: 0 when nothing of ours is left; 1 when some record could not be undone (each
// reason on standard error; the record stays for a later try); 2 when the state folder cannot
// be used (a helper still runs, the folder is not to be trusted).
[[nodiscard]] int undoEverything(StateStore &store, TunnelManager &manager, const UndoPaths &paths);

} // namespace tunneld
