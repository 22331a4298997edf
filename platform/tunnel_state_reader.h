// Turns what the tunnel helper says, or what it left behind, into the one TunnelState every
// surface reads (tunnel_state.h).
//
// From the helper: a stage reply or a "state" event carries the state's fields ("stage",
// "protection", "reason", "message", "lift", "owner"). A helper that predates them sends only
// "stage" and, while its leak protection holds traffic with no tunnel, "blocked" (its reason):
// that reads as protection blocked, reason tunnel_failed, lifted by connecting or disconnecting.
//
// Without the helper: its marker "state.json" beside the socket, world-readable, left in place
// when it exits or dies. When the marker says protection is in force, traffic is blocked while
// the service is not running: reason helper_stopped (a clean exit wrote "helper":"stopped", or the
// helper still runs but does not answer) or helper_exited (the marker still says "running" and
// its pid is gone), lifted by starting the service. With protection off, or no usable marker,
// the state is "service not running" and nothing is held.
//
// Every field is bounded and checked: a message without a known "protection" is read as a helper
// that predates it; unknown codes in reason or lift are dropped.
#pragma once

#include "tunnel_state.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace merlon {

// The state a stage reply or a "state" event of the helper describes.
[[nodiscard]] TunnelState tunnelStateFromHelper(const QJsonObject &message);

// The marker's path for the helper listening on `socketPath`: "state.json" in the same folder.
[[nodiscard]] QString tunnelMarkerPath(const QString &socketPath);

// The marker's object, or none when it is missing, not a regular file, too large or not JSON.
[[nodiscard]] std::optional<QJsonObject> readTunnelMarker(const QString &path);

// Whether a process with this pid runs (the marker's "pid"). Replaceable for tests.
using PidAlive = std::function<bool(qint64 pid)>;
[[nodiscard]] bool processRuns(qint64 pid);

// The state while the helper does not answer, from its marker (none: it left none).
[[nodiscard]] TunnelState tunnelStateWithoutHelper(const std::optional<QJsonObject> &marker,
                                                   const PidAlive &alive = processRuns);

} // namespace merlon
