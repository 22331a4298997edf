// Whether a connected tunnel's server still answers.
//
// The helper learns the truth about a tunnel only from what wireguard-go counts: the bytes
// sent to and received from the peers and the time of the latest completed handshake (UAPI
// "get"). HealthJudge turns a series of such readings into a verdict; HealthWatcher reads them
// on a modest timer while a tunnel is up and reports changes of the verdict. The judge is pure
// (readings in, verdict out) so its decisions can be checked reading by reading.
//
// The rules build on WireGuard's own timers:
// - A live peer answers data within its keepalive timeout (10 s), at the least with an empty
//   keepalive; a handshake initiation is answered at once. Only our own keepalives go
//   unanswered by design, so traffic that keepalives alone cannot explain, followed by silence,
//   means the server has gone quiet.
// - Keys older than the session lifetime (180 s) are never used again: a tunnel that is trying
//   to send with a handshake that old has no working session until a new handshake completes.
//   An idle tunnel may legitimately have an old handshake (nothing to send, nothing to renew),
//   so that age alone is never held against it.
// - Only what a one-way path cannot fake counts as an answer: a completed handshake (it needs
//   our response to reach the server and its data to reach us) or received bytes other than the
//   server's own handshake initiations. A path that drops everything we send still carries the
//   server's initiations to us, every rekey timeout, for as long as its own data goes unanswered.
//
// The bound: the verdict turns quiet at most silenceAfterSend plus one interval after the end of
// the first interval in which traffic went out and nothing came back. Counters cannot order what
// happened within one interval, so traffic sent in the interval of the server's last answer
// reads as answered; the count starts with whatever is sent next, and a user's traffic keeps
// sending (retransmits, retries, and at the latest WireGuard's own handshake after 15 s). From
// a cut under steady traffic that makes at most the silence plus three intervals.
#pragma once

#include "liveness.h"
#include "tunnel_config.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace tunneld {

// WireGuard's protocol timers, as every implementation uses them.
namespace wireguard_timers {
inline constexpr std::chrono::seconds rejectAfterTime{180}; // keys older than this are dead
inline constexpr std::chrono::seconds keepaliveTimeout{10}; // a peer's answer to data, at the latest
inline constexpr std::chrono::seconds rekeyTimeout{5};      // a handshake initiation is retried after this
inline constexpr qint64 keepaliveBytes = 32;                // an empty transport message on the wire
inline constexpr qint64 handshakeInitiationBytes = 148;     // a handshake initiation on the wire
} // namespace wireguard_timers

struct HealthThresholds {
    // How often the watcher reads the counters while a tunnel is up. One UAPI "get" is a local
    // socket round trip of about a millisecond; every 5 s costs nothing measurable and keeps
    // a verdict at most one interval behind the rules below.
    std::chrono::milliseconds interval{5000};
    // Traffic sent and nothing received for this long: the server has gone quiet. The server
    // owes an answer within its keepalive timeout (10 s); at keepalive + rekey timeout (15 s)
    // WireGuard itself gives up on the session and starts a new handshake, which then gets one
    // full retry period (5 s) to be answered. Waiting less would call a slow but live server
    // dead; waiting longer only delays the truth.
    std::chrono::milliseconds silenceAfterSend{wireguard_timers::keepaliveTimeout
                                               + 2 * wireguard_timers::rekeyTimeout};
    // Handshake age past which the session cannot carry traffic.
    std::chrono::milliseconds sessionLifetime{wireguard_timers::rejectAfterTime};
    // With the session expired, how long a handshake may stay unanswered while the tunnel tries
    // to send: one retry period of WireGuard's.
    std::chrono::milliseconds handshakeAnswer{wireguard_timers::rekeyTimeout};
    // Failed reads of wireguard-go's control socket in a row after which the tunnel is
    // considered gone for good (wireguard-go hung or lost its socket). One failure can be a
    // busy moment; three intervals of silence are not.
    int maxFailedReads = 3;
    // The user's own traffic, judged from the tunnel interface (see liveness.h).
    LivenessSettings liveness;
};

// What wireguard-go reports for one device, summed over its peers.
struct TunnelCounters {
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    qint64 lastHandshakeSec = 0; // Unix time of the latest handshake of any peer; 0: none yet
    qint64 lastHandshakeNs = 0;  // the same to the nanosecond, as far as the device tells it
};

// The counters in a UAPI "get" reply; nothing when the reply is not a successful one.
[[nodiscard]] std::optional<TunnelCounters> parseTunnelCounters(const QByteArray &getReply);

// The smallest persistent keepalive the configuration gives a peer, in seconds (0: none).
[[nodiscard]] int smallestKeepalive(const TunnelConfig &config);

class HealthJudge {
public:
    struct Reading {
        qint64 monotonicMs = 0; // when it was taken, on a clock that never jumps
        qint64 wallSec = 0;     // the same moment as Unix time, to age the handshake
        TunnelCounters counters;
    };

    // `keepaliveSec` is the smallest persistent keepalive of the peers (0: none).
    explicit HealthJudge(HealthThresholds thresholds = {}, int keepaliveSec = 0);

    // Takes one reading and gives the verdict after it: true while the server answers. The
    // first reading only sets the baseline (the tunnel has just come up: answering).
    bool observe(const Reading &reading);
    [[nodiscard]] bool answering() const { return m_answering; }

private:
    // Whether `receivedBytes` over `elapsedMs` are what the server's own handshake retries
    // alone would bring.
    [[nodiscard]] bool onlyHandshakeInitiations(qint64 receivedBytes, qint64 elapsedMs) const;
    // The bytes our own keepalives may add between two readings `elapsedMs` apart.
    [[nodiscard]] qint64 keepaliveAllowance(qint64 elapsedMs) const;

    HealthThresholds m_thresholds;
    int m_keepaliveSec = 0;
    std::optional<Reading> m_last;
    std::optional<qint64> m_unansweredSinceMs; // first reading that saw traffic go unanswered
    bool m_answering = true;
};

// Reads the counters every interval while started and reports changes of the verdict.
// `read` performs one UAPI "get" and returns the reply, or throws on a failed read. With
// `readLink` (the tunnel interface's kernel counters) and `askHandshake` (drop the session keys
// and start a handshake) it also judges the user's own traffic (see liveness.h); the server
// answers while both verdicts say so. Everything runs on the event loop's thread; nothing is
// read while stopped.
class HealthWatcher : public QObject {
    Q_OBJECT
public:
    using Reader = std::function<QByteArray()>;
    using LinkReader = std::function<std::optional<LinkCounters>()>;

    explicit HealthWatcher(HealthThresholds thresholds, QObject *parent = nullptr);

    // Starts watching a tunnel that has just completed its first handshake.
    void start(Reader read, int keepaliveSec, LinkReader readLink = {},
               std::function<void()> askHandshake = {});
    void stop();
    [[nodiscard]] bool isRunning() const;

Q_SIGNALS:
    // The server stopped answering (false) or answers again (true).
    void answeringChanged(bool answering);
    // The counters could not be read maxFailedReads times in a row; the watcher has stopped.
    void unreadable(const QString &reason);

private:
    void sample();
    void sampleLink();
    // Reads wireguard-go's counters, counting failures; nothing when the read failed (and the
    // watcher may have stopped).
    std::optional<TunnelCounters> readCounters();
    void report();

    HealthThresholds m_thresholds;
    QTimer *m_timer;
    QTimer *m_linkTimer;
    Reader m_read;
    LinkReader m_readLink;
    std::function<void()> m_askHandshake;
    std::optional<HealthJudge> m_judge;
    std::optional<LivenessJudge> m_liveness;
    int m_failedReads = 0;
    bool m_reported = true;
};

} // namespace tunneld
