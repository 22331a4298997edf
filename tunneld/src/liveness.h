// Whether the server answers the user's own traffic, judged from what a broken path cannot fake.
//
// wireguard-go's counters (see health.h) cannot tell every broken path from a live one: with the
// client's uplink gone every send fails before it is counted, and over a path that drops only
// what the client sends, the server's persistent keepalives still arrive and look like answers.
// The tunnel interface's own kernel counters can: what the kernel hands to the tunnel (its
// transmit side, drops and errors included, since a tunnel that cannot send still had the packets
// entered) is what the user's programs sent, and what the tunnel hands back (its receive side)
// is data the server encrypted for this session. WireGuard's keepalives and handshake messages
// never reach the interface.
//
// User packets entering with nothing coming back is a question, not a verdict: a send-only
// stream looks just like that. The helper then asks for the one proof a working path in both
// directions gives and nothing else can: it retires the session keys for sending and starts a
// handshake, which needs our initiation to reach the server and the server's response to reach
// us. A lost uplink,
// a path cut either way, a server that is gone cannot complete it, whatever keepalives arrive.
//
// The bound, with the default settings: a reading at most `interval` after the first unanswered
// user packet sees it; when the server's last answer arrived within that same interval the
// counters cannot tell which came first, and the count starts at the next reading. The handshake
// is asked for `answerWindow` later and given `handshakeAnswer` to complete (asked once more on
// the way, so one lost packet on a lossy link is not taken for a dead server). The verdict turns
// quiet at most 2 * interval + answerWindow + handshakeAnswer after that packet: 9 s.
//
// Idle tunnels, with or without keepalives, never ask (nothing enters); downloads and
// receive-only streams never ask (something comes back); a send-only stream asks every few
// seconds and the handshake it gets keeps it answering.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <optional>

namespace tunneld {

struct LivenessSettings {
    // How often the interface's counters are read: one netlink request, answered at once.
    std::chrono::milliseconds interval{1000};
    // User packets unanswered for this long make the helper ask for a handshake. A live server
    // answers a ping or a TCP segment within one round trip, far less than this.
    std::chrono::milliseconds answerWindow{2000};
    // A handshake asked for and not completed in this time: the server does not answer. A live
    // server answers an initiation at once; this is WireGuard's own retry period.
    std::chrono::milliseconds handshakeAnswer{5000};
    // While waiting for it, a new initiation this often, while an answer could still come in
    // time (one lost packet is not a dead server). Once quiet, one at each reading that sees
    // the user send, so the tunnel is back within a reading of the path (WireGuard's own
    // retries come only every 5 s, and stop after 90 s).
    std::chrono::milliseconds askAgain{2000};
};

// The tunnel interface's kernel counters, in packets.
struct LinkCounters {
    qint64 entered = 0;   // handed to the tunnel by the kernel: the user's outgoing packets
    qint64 delivered = 0; // handed back by the tunnel: the server's data
};

class LivenessJudge {
public:
    enum class Action { None, AskHandshake };

    struct Reading {
        qint64 monotonicMs = 0;
        LinkCounters link;
        // The latest completed handshake (ns since the epoch, 0: none), read only while
        // wantsHandshake(): the judge compares it with the one seen when it asked.
        std::optional<qint64> handshakeNs;
    };

    explicit LivenessJudge(LivenessSettings settings = {});

    // Takes one reading; says whether to ask for a handshake now. The first reading only sets
    // the baseline.
    Action observe(const Reading &reading);
    [[nodiscard]] bool answering() const { return m_answering; }
    // The next reading should carry the latest handshake time.
    [[nodiscard]] bool wantsHandshake() const
    {
        return m_waitingSinceMs.has_value() || m_askedAtMs.has_value();
    }

private:
    Action ask(const Reading &reading);
    [[nodiscard]] bool reached(qint64 elapsedMs, std::chrono::milliseconds span) const;

    LivenessSettings m_settings;
    std::optional<Reading> m_last;
    std::optional<qint64> m_waitingSinceMs; // first reading that saw user packets go unanswered
    std::optional<qint64> m_askedAtMs;      // when the handshake was first asked for
    qint64 m_lastAskMs = 0;
    qint64 m_handshakeBeforeNs = 0; // the latest handshake when it was asked for
    bool m_answering = true;
};

} // namespace tunneld
